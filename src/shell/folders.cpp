#include "shell/folders.h"

#include "app_folders.h"
#include "bundle_id.h"

#include <glib.h>

namespace shell::folders {

namespace {

std::optional<std::string> under(const char *base) {
  if (!base || base[0] != '/') return std::nullopt;
  return std::string(base) + "/" + cc::kBundleId;
}

}  // namespace

// g_get_user_*_dir caches the environment of the first call; tests change it per process, so read it afresh.
std::optional<std::string> data_dir() { return cc::app_data_dir(); }

std::optional<std::string> config_dir() {
  const char *xdg = g_getenv("XDG_CONFIG_HOME");
  if (xdg && xdg[0] == '/') return under(xdg);
  const char *home = g_getenv("HOME");
  if (!home || home[0] != '/') return std::nullopt;
  return under((std::string(home) + "/.config").c_str());
}

std::optional<std::string> recordings_dir() {
  auto data = data_dir();
  if (!data) return std::nullopt;
  return *data + "/recordings";
}

}  // namespace shell::folders
