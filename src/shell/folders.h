// The application's folders, by the common XDG rule: data under $XDG_DATA_HOME/<bundle id>, configuration under
// $XDG_CONFIG_HOME/<bundle id>, each with the HOME default when the variable is unset or not absolute.
#pragma once

#include "result.h"

#include <string>

namespace shell::folders {

cc::Result<std::string> data_dir();
cc::Result<std::string> config_dir();
cc::Result<std::string> recordings_dir();  // data_dir()/recordings

}  // namespace shell::folders
