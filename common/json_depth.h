// How deeply a JSON text nests, measured before a parser recurses into a peer's body.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace cc {

// The deepest nesting of arrays and objects in a JSON text (strings skipped), counted without parsing.
inline std::size_t json_depth(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace cc
