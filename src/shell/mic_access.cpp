/*
 * Implements the microphone gate over the platform's status, which here is always 3, authorised.
 */
#include "shell/mic_access.h"

namespace shell::mic_access {

namespace platform {

int status() { return 3; }

bool request() { return status() == 3; }

}  // namespace platform

cc::Status ensure() {
  int status = platform::status();
  // Out-of-range statuses count as 0, not determined, and so lead to a request.
  if (status < 0 || status > 3) status = 0;
  if (status == 1 || status == 2) return cc::fail("err.micDenied");
  if (status == 3) return {};
  if (platform::request()) return {};
  return cc::fail("err.micDenied");
}

cc::Status may_open_without_asking(int status) {
  if (status == 1 || status == 2) return cc::fail("err.micDenied");
  if (status == 3) return {};
  // 0 and any value out of range answer "err.micNotAsked".
  return cc::fail("err.micNotAsked");
}

}  // namespace shell::mic_access
