// Result<T>: a value or an Error, for operations that must not throw.
#pragma once

#include <cassert>
#include <optional>
#include <utility>
#include <variant>

#include "foundation/Error.h"

namespace korimo {

// The variant's index is the whole state: 0 holds the value, 1 the error. T cannot be Error
// itself, as the two constructors would then be the same.
template <class T>
class [[nodiscard]] Result {
 public:
  // Both constructors are implicit, so a function can return either a plain value or an Error
  // directly.
  Result(T value) : v_(std::move(value)) {}
  Result(Error error) : v_(std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  // Chosen for temporaries and moved results, letting the caller move the value out without a
  // copy.
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T valueOr(T fallback) const { return ok() ? std::get<0>(v_) : std::move(fallback); }

  const Error& error() const { assert(!ok()); return std::get<1>(v_); }

  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  std::variant<T, Error> v_;
};

// Success or an Error.
class [[nodiscard]] Status {
 public:
  // No stored error means success, so a default-made Status is ok.
  Status() = default;
  Status(Error error) : error_(std::move(error)) {}
  static Status success() { return Status(); }

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { assert(!ok()); return *error_; }

 private:
  std::optional<Error> error_;
};

}  // namespace korimo
