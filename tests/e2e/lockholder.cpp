// fenwarde-e2e-lockholder PATH SECONDS: holds a POSIX record lock on PATH
// (as apt and dpkg take theirs) for SECONDS (0: until killed), under the
// command name "unattended-upgr"; prints "locked" once it holds it.
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: fenwarde-e2e-lockholder PATH SECONDS\n");
    return 2;
  }
  ::prctl(PR_SET_NAME, "unattended-upgrades");
  int fd = ::open(argv[1], O_RDWR | O_CREAT | O_CLOEXEC, 0640);
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (fd < 0 || ::fcntl(fd, F_SETLK, &fl) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  std::printf("locked\n");
  std::fflush(stdout);
  int secs = std::atoi(argv[2]);
  if (secs <= 0) {
    for (;;) ::pause();
  }
  ::sleep(static_cast<unsigned>(secs));
  return 0;
}
