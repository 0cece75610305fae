// 32-bit floats in JSON answers: the double whose shortest decimal form is the float's own, so 0.62f is sent as
// 0.62 rather than 0.6200000047683716.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace cc {

// Non-finite values have no JSON form; they become 0.
inline double json_f32(float value) {
  if (!std::isfinite(value)) return 0.0;
  char text[32];
  char *end = std::to_chars(text, text + sizeof text - 1, value).ptr;
  *end = '\0';
  return std::strtod(text, nullptr);
}

}  // namespace cc
