// A second process for the model store's tests: asks the library for one model (argv[1], "sv" when absent) and
// prints the reply as one line. The data folder and the hub come from the environment, as in the test process.
#include "cckit.h"

#include <cstdio>
#include <string>

int main(int argc, char **argv) {
  const std::string lang = argc > 1 ? argv[1] : "sv";
  const std::string request = "{\"lang\":\"" + lang + "\"}";
  char *reply = cck_stt_download(request.c_str(), nullptr);
  std::printf("%s\n", reply ? reply : "null");
  cck_free(reply);
  return 0;
}
