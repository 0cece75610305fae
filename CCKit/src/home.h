// Home folders as the library sees them.
#pragma once

#include <string>

namespace cck {

// $HOME when it is absolute, else the user database's home folder, else "/".
std::string process_home();
// The user database's home folder for the real user id, else process_home().
std::string real_home();

}  // namespace cck
