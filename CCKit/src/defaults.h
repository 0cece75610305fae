// The library's user defaults: a small JSON object in the configuration folder, rewritten whole through a
// temporary file and a rename so that a crash never leaves it half written.
#pragma once

#include <optional>
#include <string>

namespace cck::defaults {

// The common configuration folder (<config folder>/<bundle id>), else the user database's home + /.config.
std::string config_dir();

std::optional<std::string> get_string(const std::string &key);
bool set_string(const std::string &key, const std::string &value);
bool remove(const std::string &key);

}  // namespace cck::defaults
