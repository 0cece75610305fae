/*
 * Turns the environment into the per-user data folder and the application's folder beneath it,
 * refusing relative paths.
 */
#include "app_folders.h"

#include "bundle_id.h"

#include <cstdlib>

namespace cc {

std::optional<std::string> data_home() {
  const char *xdg = std::getenv("XDG_DATA_HOME");
  // An empty or relative XDG_DATA_HOME fails the slash test and falls through to HOME.
  if (xdg && xdg[0] == '/') return std::string(xdg);
  const char *home = std::getenv("HOME");
  if (!home || home[0] != '/') return std::nullopt;
  return std::string(home) + "/.local/share";
}

std::optional<std::string> app_data_dir() {
  auto base = data_home();
  if (!base) return std::nullopt;
  return *base + "/" CC_BUNDLE_ID;
}

}  // namespace cc
