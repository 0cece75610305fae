// Home folders as the library sees them.
#pragma once

#include <string>

namespace cck {

// The user database's home folder for the real user id, else $HOME when it is absolute, else "" (none known).
std::string real_home();

}  // namespace cck
