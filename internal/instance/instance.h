// One installer at a time: an exclusive flock on a file under /run, taken
// before the first question, request or command and held until the process
// ends. The kernel releases it with the process, so even an installer killed
// with SIGKILL leaves nothing stale behind.
#pragma once

#include <sys/types.h>

#include <string>

#include "internal/core/error.h"

namespace fenwarde::instance {

inline constexpr const char* kLockPath = "/run/fenwarde-install.lock";

// The identity of the refusal of a second installer.
const Error& ErrAlreadyRunning();

// The lock of this installer; released when the object goes away (or the
// process ends). Not inherited by commands.
class Lock {
 public:
  Lock() = default;
  explicit Lock(int fd) : fd_(fd) {}
  Lock(Lock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Lock& operator=(Lock&& o) noexcept;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  ~Lock();

 private:
  int fd_ = -1;
};

// Takes the lock at `path` without waiting and writes this process's pid
// into the file. When another process holds it: an error that Is
// ErrAlreadyRunning, "another fenwarde-install is already running (pid
// 4242)" (the holder's pid as it wrote it; without the parenthesis when it
// has not written one within half a second). Any other error means the
// lock could not be taken at all (no such directory, a read-only file
// system, not a regular file).
Result<Lock> Acquire(const std::string& path = kLockPath);

}  // namespace fenwarde::instance
