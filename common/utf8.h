// UTF-8 repair shared by the program and libCCKit.
#pragma once

#include <string>
#include <string_view>

namespace cc {

// Copies text, replacing every invalid UTF-8 sequence by U+FFFD (one replacement per maximal invalid subpart).
std::string utf8_sanitize(std::string_view text);

}  // namespace cc
