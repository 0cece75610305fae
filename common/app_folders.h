// The application's data folder, shared by every module that keeps files there.
#pragma once

#include <optional>
#include <string>

namespace cc {

// $XDG_DATA_HOME/<bundle id> when XDG_DATA_HOME is absolute, else $HOME/.local/share/<bundle id>; none without
// an absolute HOME. Read afresh on every call: tests change the environment within one process.
std::optional<std::string> app_data_dir();

}  // namespace cc
