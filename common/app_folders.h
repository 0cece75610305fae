// The XDG base folders and the application's folders under them: the one rule every module (and libCCKit) uses.
// Only absolute paths count; there is no temporary-folder stand-in (files there would be anyone's), so without a
// usable folder the answer is the error "err.noHome". Read afresh on every call: tests change the environment
// within one process.
#pragma once

#include "result.h"

#include <string>

namespace cc {

// $HOME when it is absolute.
Result<std::string> home_dir();
// $XDG_DATA_HOME when it is absolute, else home_dir()/.local/share.
Result<std::string> data_home();
// $XDG_CONFIG_HOME when it is absolute, else home_dir()/.config.
Result<std::string> config_home();
// $XDG_RUNTIME_DIR when it is absolute; it has no fallback.
Result<std::string> runtime_dir();

// data_home()/<bundle id> and config_home()/<bundle id>.
Result<std::string> app_data_dir();
Result<std::string> app_config_dir();

}  // namespace cc
