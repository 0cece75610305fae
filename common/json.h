// The one JSON type of the program and the one rule for 32-bit floats in it.
#pragma once

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdlib>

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

}  // namespace cc
