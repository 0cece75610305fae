// The one JSON type of the program and the one rule for 32-bit floats in it.
#pragma once

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <string_view>

namespace cc {

// Records keep the key order they were built in: answers, events, files and requests to services are read by
// people and by peers that compare them.
using json = nlohmann::ordered_json;

// A 32-bit float as the number a reader expects: the double whose shortest decimal form is the float's own, so
// 0.62f is sent as 0.62 rather than 0.6200000047683716. NaN and infinities have no JSON form and no honest
// number stands for them, so they are null.
inline json json_f32(float value) {
  if (!std::isfinite(value)) return nullptr;
  char text[32];
  char *end = std::to_chars(text, text + sizeof text - 1, value).ptr;
  *end = '\0';
  return std::strtod(text, nullptr);
}

// The deepest nesting of arrays and objects in a JSON text (strings skipped), counted without parsing: peers'
// bodies are measured before a parser recurses into them.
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
