// The program's one error type: a message, an optional wrapped cause and an
// identity, so that sentinel errors can be found anywhere in a chain.
#pragma once

#include <optional>
#include <utility>
#include <variant>
#include <memory>
#include <string>
#include <string_view>

namespace fenwarde {

class Error {
 public:
  // The empty error: success.
  Error() = default;
  // A new error with its own identity.
  explicit Error(std::string message);
  // An error whose text is `message` (which already contains the cause's text
  // where the format asks for it) and which keeps `cause` for Is and Cause.
  Error(std::string message, Error cause);

  // "context: cause", keeping the cause.
  static Error Wrap(std::string_view context, const Error& cause);

  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  // The whole text; empty for success.
  const std::string& Message() const;
  // The wrapped cause, or the empty error.
  Error Cause() const;
  // True when this error or any error in its chain of causes is `target`
  // (the same error value by identity, not by text).
  bool Is(const Error& target) const;

 private:
  struct Rep {
    std::string message;
    std::shared_ptr<const Rep> cause;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// The failure side of a Result; made by Fail.
struct Failure {
  Error error;
};
inline Failure Fail(Error e) { return Failure{std::move(e)}; }

// A value or an error, in the manner of std::expected (which the clang used
// for the fuzz targets cannot compile yet with this standard library).
template <typename T>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <typename U>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::decay_t<U>, Result> &&
             !std::is_same_v<std::decay_t<U>, Failure> && !std::is_same_v<std::decay_t<U>, T>)
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}
  Result(Failure f) : v_(std::in_place_index<1>, std::move(f.error)) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T value_or(T other) const { return has_value() ? value() : std::move(other); }

  // The error; the empty error when a value is held.
  Error error() const { return has_value() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace fenwarde
