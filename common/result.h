// "A value or an error key": what every module answers. An error is one string, as a rule an error key the page
// translates ("err.…", "chErr.…", "upd.…"); nothing is thrown across a module boundary.
//
//   cc::Result<Take> open_take(...) { if (bad) return cc::fail("err.badAudio"); return take; }
//   auto take = open_take(...); if (!take) return take.error(); use(*take);
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace cc {

// The failure half, convertible to any Result: `return cc::fail("err.noMic");`.
struct Failure {
  std::string key;
};
inline Failure fail(std::string key) { return Failure{std::move(key)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Failure failure) : state_(std::in_place_index<1>, std::move(failure.key)) {}
  // Any value T can be made from (a string literal for Result<std::string>, a derived record, …).
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U &&> &&
                                              !std::is_same_v<std::decay_t<U>, Failure> &&
                                              !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U &&value) : state_(std::in_place_index<0>, T(std::forward<U>(value))) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T &value() & { return std::get<0>(state_); }
  const T &value() const & { return std::get<0>(state_); }
  T &&value() && { return std::get<0>(std::move(state_)); }
  T &operator*() & { return value(); }
  const T &operator*() const & { return value(); }
  T &&operator*() && { return std::move(*this).value(); }
  T *operator->() { return &value(); }
  const T *operator->() const { return &value(); }

  // The error key; empty while the result holds a value.
  const std::string &error() const {
    static const std::string none;
    return ok() ? none : std::get<1>(state_);
  }
  // Passes the failure on to a Result of another type: `if (!r) return r.failure();`.
  Failure failure() const { return Failure{error()}; }

 private:
  std::variant<T, std::string> state_;
};

// The form without a value: success, or the error key.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Failure failure) : error_(std::move(failure.key)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string &error() const { return error_; }
  Failure failure() const { return Failure{error_}; }

 private:
  std::string error_;
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace cc
