// What a command answers: a JSON value, raw bytes, or one error string (an error key as a rule).
#pragma once

#include "json.h"
#include "result.h"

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

// The one conversion of a module's result into a command's answer: the error key, or else the value as the answer
// (a JSON value, or whatever `convert` makes of it: JSON, or a whole Outcome such as a binary one). A Status that
// succeeded answers null.
template <class T>
Outcome answer(cc::Result<T> result) {
  if (!result) return Outcome::fail(result.error());
  return Outcome(std::move(*result));
}
template <class T, class Convert>
Outcome answer(cc::Result<T> result, Convert convert) {
  if (!result) return Outcome::fail(result.error());
  return Outcome(convert(std::move(*result)));
}
inline Outcome answer(const cc::Status &status) {
  if (!status) return Outcome::fail(status.error());
  return Outcome(nullptr);
}

}  // namespace shell
