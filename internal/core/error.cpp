#include "internal/core/error.h"

namespace fenwarde {

Error::Error(std::string message) : rep_(std::make_shared<const Rep>(Rep{std::move(message), nullptr})) {}

Error::Error(std::string message, Error cause)
    : rep_(std::make_shared<const Rep>(Rep{std::move(message), std::move(cause.rep_)})) {}

Error Error::Wrap(std::string_view context, const Error& cause) {
  std::string text(context);
  text += ": ";
  text += cause.Message();
  return Error(std::move(text), cause);
}

const std::string& Error::Message() const {
  static const std::string empty;
  return rep_ ? rep_->message : empty;
}

Error Error::Cause() const { return rep_ ? Error(rep_->cause) : Error(); }

bool Error::Is(const Error& target) const {
  if (!target.rep_) return !rep_;
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r == target.rep_.get()) return true;
  }
  return false;
}

}  // namespace fenwarde
