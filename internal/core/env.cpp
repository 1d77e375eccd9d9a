#include "internal/core/env.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>
#include <vector>

extern char** environ;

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

namespace {

// The address range of the initial environment block (fields 50 and 51 of
// /proc/self/stat); {0, 0} when it cannot be read.
std::pair<std::uintptr_t, std::uintptr_t> initialEnvironmentBlock() {
  std::ifstream f("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The command name (field 2) may hold blanks and parentheses: count from
  // the last ")".
  auto close = stat.rfind(')');
  if (close == std::string::npos) return {0, 0};
  std::istringstream rest(stat.substr(close + 1));
  std::string field;
  std::uintptr_t start = 0, end = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 50) start = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 51) {
      end = std::strtoull(field.c_str(), nullptr, 10);
      break;
    }
  }
  if (start == 0 || end <= start) return {0, 0};
  return {start, end};
}

}  // namespace

std::optional<std::string> Take(std::string_view name) {
  std::string prefix = std::string(name) + "=";
  std::vector<char*> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::strncmp(*e, prefix.c_str(), prefix.size()) == 0) entries.push_back(*e);
  }
  std::optional<std::string> value = Lookup(name);
  (void)Unset(name);
  // Only the initial block is wiped: strings that setenv allocated may still
  // be known to the C library, and are not what /proc shows anyway.
  auto [start, end] = initialEnvironmentBlock();
  for (char* entry : entries) {
    auto at = reinterpret_cast<std::uintptr_t>(entry);
    std::size_t len = std::strlen(entry);
    if (at >= start && at + len < end) ::explicit_bzero(entry, len);
  }
  return value;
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
