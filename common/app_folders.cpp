#include "app_folders.h"

#include "bundle_id.h"

#include <cstdlib>

namespace cc {

std::optional<std::string> app_data_dir() {
  const char *xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && xdg[0] == '/') return std::string(xdg) + "/" CC_BUNDLE_ID;
  const char *home = std::getenv("HOME");
  if (!home || home[0] != '/') return std::nullopt;
  return std::string(home) + "/.local/share/" CC_BUNDLE_ID;
}

}  // namespace cc
