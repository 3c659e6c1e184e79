// The one way library code reports a failure: a value, or the text of the error that kept
// it from being made. Nothing below main ends the process or throws across a library call.
#pragma once

#include <optional>
#include <string>
#include <utility>

// The text of a failure, as it would follow "Error: " in a log line.
struct Error {
  std::string Text;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}
  Result(Error e) : error_(std::move(e.Text)) {}

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  // The error's text; empty when ok.
  const std::string& error() const { return error_; }
  T& value() { return *value_; }
  const T& value() const { return *value_; }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::optional<T> value_;
  std::string error_;
};

// A result that holds no value.
struct Done {};
using Outcome = Result<Done>;
inline Outcome success() { return Done{}; }
