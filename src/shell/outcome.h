// What a command answers: a JSON value, raw bytes, or one error string (an error key as a rule).
#pragma once

#include "json.h"

#include <optional>
#include <string>
#include <type_traits>

namespace shell {

struct Outcome {
  bool ok = true;
  cc::json value;      // ok and no bytes: the result (null for "no result")
  std::optional<std::string> bytes;  // ok: a binary answer instead of JSON
  std::string error;                 // !ok

  Outcome() = default;
  // Any value a JSON result can be made of: Outcome(nullptr), Outcome(path), Outcome(true), a record.
  template <typename T, typename = std::enable_if_t<!std::is_same_v<std::decay_t<T>, Outcome> &&
                                                    std::is_constructible_v<cc::json, T>>>
  Outcome(T &&result) : value(std::forward<T>(result)) {}
  static Outcome fail(std::string error) {
    Outcome out;
    out.ok = false;
    out.error = std::move(error);
    return out;
  }
  static Outcome binary(std::string data) {
    Outcome out;
    out.bytes = std::move(data);
    return out;
  }
};

}  // namespace shell
