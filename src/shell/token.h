#pragma once

#include <string>

namespace shell {

// 128 random bits from the kernel as 32 hex digits: the unguessable part of local URLs.
std::string random_token();

}  // namespace shell
