#include "internal/core/env.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace fenwarde::env {

std::optional<std::string> Lookup(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string Get(std::string_view name) { return Lookup(name).value_or(""); }

Error Set(std::string_view name, std::string_view value) {
  if (::setenv(std::string(name).c_str(), std::string(value).c_str(), 1) != 0) {
    return Error(std::string("setenv: ") + std::strerror(errno));
  }
  return {};
}

Error Unset(std::string_view name) {
  if (::unsetenv(std::string(name).c_str()) != 0) {
    return Error(std::string("unsetenv: ") + std::strerror(errno));
  }
  return {};
}

Scoped::Scoped(std::string name, std::optional<std::string> value) : name_(std::move(name)), old_(Lookup(name_)) {
  if (value) {
    (void)Set(name_, *value);
  } else {
    (void)Unset(name_);
  }
}

Scoped::~Scoped() {
  if (old_) {
    (void)Set(name_, *old_);
  } else {
    (void)Unset(name_);
  }
}

}  // namespace fenwarde::env
