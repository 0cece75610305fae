// CorvoCast entry point. The window and command runtime arrive with the application shell; until then the
// program reports what the native library says about this machine.
#include "cckit.h"
#include "transcribe/bridge_json.h"

#include <cstdio>

int main() {
  const auto home = transcribe::bridge_json(cck_real_home());
  const auto save = transcribe::bridge_json(cck_savedir_get());
  std::printf("CorvoCast\nhome: %s\nsave folder: %s\n", home.value("home", "").c_str(),
              save.value("path", "(default)").c_str());
  return 0;
}
