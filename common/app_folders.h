// The XDG base folders and the application's data folder, shared by every module that keeps files there.
#pragma once

#include <optional>
#include <string>

namespace cc {

// $XDG_DATA_HOME when it is absolute, else $HOME/.local/share; none without an absolute HOME (no temporary
// stand-in: files there would be anyone's). Read afresh on every call: tests change the environment within one
// process.
std::optional<std::string> data_home();

// data_home()/<bundle id>.
std::optional<std::string> app_data_dir();

}  // namespace cc
