/*
 * Runs a child by fork and execve, feeds its standard input, then drains both output pipes to
 * their end before reaping it. RunProcess thus returns only when nobody holds the pipes' write
 * ends, so a background process that inherited them keeps the call waiting. Leftover tracks such a
 * process through the pid file its command writes, and kills it on destruction.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace fenwarde::testing {

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                         const std::optional<std::string>& input) {
  int outPipe[2], errPipe[2], inPipe[2];
  // The copies dup2 makes lose O_CLOEXEC, so the program keeps just descriptors 0 to 2. Otherwise
  // it would hold the write end of its own input and never see it end.
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0 || ::pipe2(inPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (auto& e : envStrings) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (input) {
      ::dup2(inPipe[0], 0);
    } else {
      int devnull = ::open("/dev/null", O_RDONLY);
      ::dup2(devnull, 0);
    }
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  ::close(inPipe[0]);
  if (input) {
    ::signal(SIGPIPE, SIG_IGN);
    std::size_t done = 0;
    while (done < input->size()) {
      ssize_t n = ::write(inPipe[1], input->data() + done, input->size() - done);
      // With SIGPIPE ignored, a child that stops reading makes write fail, and the rest of the
      // input is dropped.
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  }
  ::close(inPipe[1]);

  ProcessResult r;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  char buf[65536];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // poll skips negative descriptors, so a closed pipe can stay in the array. A bare hangup
      // also counts as an event here, and read then returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    r.exitStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.signal = WTERMSIG(status);
  }
  return r;
}

}  // namespace fenwarde::testing

namespace fenwarde::testing {

Leftover::~Leftover() {
  if (Pid() > 0) ::kill(pid_, SIGKILL);
}

pid_t Leftover::Pid() {
  if (pid_ > 0) return pid_;
  std::ifstream in(pidFile_);
  long pid = 0;
  // Only a pid above 1 is taken, since kill treats 0 and negative values as process groups.
  if (in >> pid && pid > 1) pid_ = static_cast<pid_t>(pid);
  return pid_;
}

bool Leftover::Running() {
  if (Pid() <= 0 || ::kill(pid_, 0) != 0) return false;
  std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The name may itself contain ')', so the last one counts: in "1234 (sleep) S" it is at 11 and
  // the state at 13.
  auto paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

std::string StartLeftoverScript(const std::filesystem::path& pidFile, bool ownSession) {
  // A background job of a non-interactive shell stays in the shell's group
  // without leading it, so setsid(1) makes the session without a fork and
  // $! is the daemon's pid.
  std::string start = ownSession ? "setsid sleep 120 &" : "sleep 120 &";
  // The pid is written last, after the job has changed from its earlier name to sleep by exec.
  return start + " p=$!; until grep -qx sleep /proc/$p/comm 2>/dev/null; do sleep 0.01; done; echo $p >" +
         pidFile.string() + ";";
}

}  // namespace fenwarde::testing
