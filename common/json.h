// The one JSON type of the program and the one rule for 32-bit floats in it.
#pragma once

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <utility>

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

// Reads text from outside (a request, a peer's message) as one JSON value; a discarded value when it is not JSON.
// An ordered object looks a key up by walking its members, so parsing straight into one costs n² steps for an object
// of n keys (a 1 MB object of short keys takes seconds); nlohmann's sorted map takes n log n and is then handed over
// member by member. Objects read this way therefore hold their keys in ascending order.
inline json parse_json(std::string_view text, nlohmann::json::parser_callback_t callback = nullptr) {
  return json(nlohmann::json::parse(text.begin(), text.end(), std::move(callback), /*allow_exceptions=*/false));
}

}  // namespace cc
