#include "app_folders.h"

#include "bundle_id.h"

#include <cstdlib>

namespace cc {

namespace {

constexpr const char *kNoFolder = "err.noHome";

Result<std::string> absolute_env(const char *name) {
  const char *value = std::getenv(name);
  if (!value || value[0] != '/') return fail(kNoFolder);
  return std::string(value);
}

Result<std::string> env_or_home(const char *name, const char *under_home) {
  if (auto own = absolute_env(name)) return own;
  auto home = home_dir();
  if (!home) return home;
  return *home + under_home;
}

Result<std::string> app_under(Result<std::string> base) {
  if (!base) return base;
  return *base + "/" CC_BUNDLE_ID;
}

}  // namespace

Result<std::string> home_dir() { return absolute_env("HOME"); }
Result<std::string> data_home() { return env_or_home("XDG_DATA_HOME", "/.local/share"); }
Result<std::string> config_home() { return env_or_home("XDG_CONFIG_HOME", "/.config"); }
Result<std::string> runtime_dir() { return absolute_env("XDG_RUNTIME_DIR"); }

Result<std::string> app_data_dir() { return app_under(data_home()); }
Result<std::string> app_config_dir() { return app_under(config_home()); }

}  // namespace cc
