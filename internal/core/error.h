// The program's one error type: a message, an optional wrapped cause and an
// identity, so that sentinel errors can be found anywhere in a chain.
#pragma once

#include <expected>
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

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace fenwarde
