// The application's folders: data under $XDG_DATA_HOME/<bundle id>, configuration under $XDG_CONFIG_HOME/<bundle
// id>, each with the XDG default when the variable is unset or not absolute.
#pragma once

#include <optional>
#include <string>

namespace shell::folders {

std::optional<std::string> data_dir();
std::optional<std::string> config_dir();
std::optional<std::string> recordings_dir();  // data_dir()/recordings

}  // namespace shell::folders
