// A child process that holds a POSIX record lock on a file, as apt, dpkg,
// rpm and opkg take theirs, under a command name ("unattended-upgr" unless
// given), until the object goes (or Release is called). With an empty path
// it holds no lock: a process that only has the name.
#pragma once

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace fenwarde::testing {

class LockHolder {
 public:
  explicit LockHolder(const std::string& path, const char* name = "unattended-upgrades") {
    int ready[2], release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);  // else the parent's close would never end the read below
      ::prctl(PR_SET_NAME, name);
      if (!path.empty()) {
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0640);
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        if (fd < 0 || ::fcntl(fd, F_SETLK, &fl) != 0) ::_exit(1);
      }
      char c = 'r';
      (void)!::write(ready[1], &c, 1);
      (void)!::read(release[0], &c, 1);  // until the parent closes its end
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char c = 0;
    locked_ = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    release_ = release[1];
  }
  ~LockHolder() { Release(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  // Running under its name, and holding the lock if it was given one.
  bool locked() const { return locked_; }
  pid_t pid() const { return pid_; }
  // Ends the holder, and so its lock.
  void Release() {
    if (pid_ <= 0) return;
    ::close(release_);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool locked_ = false;
};

}  // namespace fenwarde::testing
