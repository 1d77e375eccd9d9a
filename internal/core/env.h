// The process environment: shared state of the whole program.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace fenwarde::env {

// The variable's value, or nothing when it is unset (set-but-empty gives "").
std::optional<std::string> Lookup(std::string_view name);
// The value, or "" when unset.
std::string Get(std::string_view name);
// Sets (overwrites) a variable.
Error Set(std::string_view name, std::string_view value);
Error Unset(std::string_view name);

// Removes a secret from the environment: returns its value (nothing when
// unset), unsets it so that no child process inherits it, and wipes the bytes
// of the process's initial environment block that held it, which
// /proc/PID/environ would otherwise still show to other root processes. Call
// it before any thread starts.
std::optional<std::string> Take(std::string_view name);

// Sets or unsets variables for the lifetime of the object and restores the
// previous state afterwards. For tests.
class Scoped {
 public:
  Scoped(std::string name, std::optional<std::string> value);
  ~Scoped();
  Scoped(const Scoped&) = delete;
  Scoped& operator=(const Scoped&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace fenwarde::env
