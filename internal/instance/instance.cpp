#include "internal/instance/instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "internal/core/file.h"

namespace fenwarde::instance {
namespace {

// The pid the holder wrote, or 0 while it has written none.
long holderPid(int fd) {
  char buf[32];
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return 0;
  long pid = 0;
  for (ssize_t i = 0; i < n && buf[i] != '\n'; ++i) {
    if (buf[i] < '0' || buf[i] > '9' || pid > 4194304) return 0;
    pid = pid * 10 + (buf[i] - '0');
  }
  return pid;
}

}  // namespace

const Error& ErrAlreadyRunning() {
  static const Error e("another fenwarde-install is already running");
  return e;
}

Lock& Lock::operator=(Lock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Lock::~Lock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<Lock> Acquire(const std::string& path) {
  // Close-on-exec: a command started later (and left running after a crash)
  // never holds the lock. Non-blocking open: nothing planted there (a FIFO)
  // can hold the installer up.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0644);
  if (fd < 0) return Fail(PathError("open", path, errno));
  Lock lock(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Error("open " + path + ": not a regular file"));
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return Fail(PathError("flock", path, errno));
    // The holder writes its pid right after taking the lock.
    long pid = 0;
    for (int i = 0; i < 25 && (pid = holderPid(fd)) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (pid == 0) return Fail(ErrAlreadyRunning());
    return Fail(Error(ErrAlreadyRunning().Message() + " (pid " + std::to_string(pid) + ")", ErrAlreadyRunning()));
  }
  std::string text = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    // The lock holds all the same; a second installer then names no pid.
  }
  return lock;
}

}  // namespace fenwarde::instance
