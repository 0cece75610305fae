/*
 * Fills 16 bytes from getrandom, retrying short or failed reads, and writes each byte as two
 * lowercase hex digits.
 */
#include "shell/token.h"

#include <cstdio>
#include <sys/random.h>

namespace shell {

std::string random_token() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  std::string hex;
  char pair[3];
  for (unsigned char b : bytes) {
    std::snprintf(pair, sizeof pair, "%02x", b);
    hex += pair;
  }
  return hex;
}

}  // namespace shell
