// How the shell's operations fail: a value or an Error, which has a kind for a caller that acts on
// the reason and a text for a person. One type for every fallible operation of the shell and its
// backends; texts that reach a page or a fatal stop's line are shown as they are.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace shell {

enum class ErrorKind {
  Invalid,   // the input is malformed or out of range: an argument, icon pixels, a menu item
  Refused,   // the input is well-formed, but a rule does not allow it
  Missing,   // what the operation needs is not there, or no longer: an asset, a window, the loop
  TimedOut,  // what was waited for did not come in time
  Platform,  // the system or a library underneath failed: an error code, a GError, an exception
};

struct Error {
  ErrorKind kind = ErrorKind::Platform;
  std::string text;
};

// A value or an Error (a small std::expected).
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}    // NOLINT(implicit)
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(implicit)
  bool ok() const { return v_.index() == 0; }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// The outcome of an operation that gives no value.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT(implicit)
  bool ok() const { return !error_; }
  const Error& error() const { return error_.value(); }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

}  // namespace shell
