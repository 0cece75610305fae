#include "shell/mic_access.h"

namespace mic_access {

namespace platform {

int status() { return 3; }

bool request() { return status() == 3; }

}  // namespace platform

std::optional<std::string> ensure() {
  int status = platform::status();
  if (status < 0 || status > 3) status = 0;
  if (status == 1 || status == 2) return "err.micDenied";
  if (status == 3) return std::nullopt;
  if (platform::request()) return std::nullopt;
  return "err.micDenied";
}

std::optional<std::string> may_open_without_asking(int status) {
  if (status == 1 || status == 2) return "err.micDenied";
  if (status == 3) return std::nullopt;
  return "err.micNotAsked";
}

}  // namespace mic_access
