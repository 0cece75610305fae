// The library's user defaults: a small JSON object in the configuration folder, rewritten whole through a
// temporary file and a rename so that a crash never leaves it half written.
#pragma once

#include "result.h"

#include <optional>
#include <string>

namespace cck::defaults {

// The application's configuration folder by the common folder rule; "err.noHome" when neither XDG_CONFIG_HOME nor
// HOME is absolute. Then nothing is stored anywhere: reads find nothing and writes fail.
cc::Result<std::string> config_dir();

std::optional<std::string> get_string(const std::string &key);
// False when the value could not be stored (no configuration folder, a failed write).
bool set_string(const std::string &key, const std::string &value);
bool remove(const std::string &key);

}  // namespace cck::defaults
