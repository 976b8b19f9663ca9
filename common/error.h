// Errors as values: an `Error` is empty when all went well and holds its text otherwise; a
// `Result<T>` holds a value or an error. Both are passed up the call chain, never thrown.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace common {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : set_(true), text_(std::move(text)) {}

  // "IVPS 0x5": the module's prefix and a status code as unsigned upper-case hexadecimal.
  static Error Sdk(const char* module, int32_t status);

  bool ok() const { return !set_; }
  explicit operator bool() const { return set_; }  // true when there is an error
  const std::string& str() const { return text_; }
  const char* c_str() const { return text_.c_str(); }

  friend bool operator==(const Error& a, const Error& b) { return a.set_ == b.set_ && a.text_ == b.text_; }

 private:
  bool set_ = false;
  std::string text_;
};

Error Errorf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error err) : err_(std::move(err)) {
    if (!err_) err_ = Error("unknown error");
  }

  bool ok() const { return value_.has_value(); }
  const Error& error() const { return err_; }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T value_or(T fallback) const { return ok() ? *value_ : std::move(fallback); }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace common
