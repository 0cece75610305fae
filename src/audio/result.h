// The value-or-error-key result every audio function returns: nothing is thrown across a module boundary.
#pragma once

#include <string>
#include <utility>

namespace audio {

template <class T>
struct Result {
  T value{};
  std::string error;  // an error key ("err.…"), empty on success

  static Result ok(T v) { return Result{std::move(v), {}}; }
  static Result fail(std::string key) { return Result{T{}, std::move(key)}; }
  explicit operator bool() const { return error.empty(); }
};

// For operations without a value: empty on success, else the error key (or, rarely, a system error text).
using Status = std::string;

}  // namespace audio
