#include "internal/shell/shell.h"

#include <chrono>

#include "internal/logger/logger.h"
#include "internal/core/file.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "internal/core/dryrun.h"
#include "internal/core/env.h"
#include "internal/core/writer.h"
#include "internal/core/text.h"
#include "internal/interrupt/interrupt.h"
#include "internal/shell/words.h"

extern char** environ;

namespace fenwarde::shell {
namespace {

// Size of one read from the program's output; also the most memory a Run
// or Quiet needs whatever the output size.
constexpr std::size_t kChunk = 64 * 1024;
// A larger pipe lets the program write ahead while we copy.
constexpr int kPipeSize = 1024 * 1024;

std::string signalText(int sig) {
  const char* d = ::sigdescr_np(sig);
  std::string s = d != nullptr ? d : "signal " + std::to_string(sig);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Why `path` cannot be executed, or the empty error.
Error checkExecutable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error("stat " + path + ": " + ErrnoText(errno));
  if (S_ISDIR(st.st_mode) || (st.st_mode & 0111) == 0) return Error(ErrnoText(EACCES));
  return {};
}

Error execError(std::string_view name, const Error& cause) {
  return Error("exec: " + text::Quote(name) + ": " + cause.Message(), cause);
}

// Writes all of `data` to fd; returns 0 or the errno of the failure.
int writeAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return 0;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Keeps SIGPIPE from ending the installer while Run writes to a closed pipe:
// the signal is blocked for this thread, and one raised by our own write is
// taken off the pending set before the old mask comes back.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~SigpipeBlock() {
    if (raised_ && !wasPending_) {
      struct timespec zero {};
      while (::sigtimedwait(&set_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  void Raised() { raised_ = true; }

 private:
  sigset_t set_, old_;
  bool wasPending_ = false;
  bool raised_ = false;
};

enum class Mode { Capture, Quiet, Run };

// Takes the program's output to where the operation sends it.
class OutputSink {
 public:
  OutputSink(Mode mode, int outFd, std::string& captured) : mode_(mode), outFd_(outFd), captured_(captured) {
    if (mode_ == Mode::Run) sigpipe_.emplace();
    // While a step's spinner is on the terminal, standard output belongs to
    // the step runner: the output goes through its console writer.
    if (mode_ == Mode::Run && outFd_ == STDOUT_FILENO) console_ = Console();
  }

  // Text that did not come from the program (the start error).
  void Put(std::string_view text) {
    if (mode_ == Mode::Capture) {
      captured_ += text;
    } else if (mode_ == Mode::Run && console_) {
      if (consoleErr_) return;
      auto r = console_->Write(text);
      if (!r) consoleErr_ = r.error();
    } else if (mode_ == Mode::Run && writeErr_ == 0) {
      writeErr_ = writeAll(outFd_, text.data(), text.size());
      if (writeErr_ == EPIPE && sigpipe_) sigpipe_->Raised();
    }
  }

  // Reads the program's output until the program closes it, or, once the
  // program itself has ended, until the output grace has passed while
  // another process (a daemon it started) still holds the pipe open. False
  // in that second case.
  bool Drain(int rfd, const interrupt::EndWatch& end) {
    const bool spliced = (mode_ == Mode::Run && !console_) || mode_ == Mode::Quiet;
    std::unique_ptr<char[]> buf;
    if (!spliced) buf.reset(new char[kChunk]);
    using clock = std::chrono::steady_clock;
    std::optional<clock::time_point> deadline;
    // Without a pidfd the end is looked for by period, also while output
    // keeps coming: a holder that writes without pause must not keep the
    // run from noticing that the command has ended.
    const auto period = std::chrono::milliseconds(end.PollMs());
    auto nextLook = clock::now() + period;
    for (;;) {
      int timeout = end.PollMs();
      if (deadline) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - clock::now());
        if (left.count() <= 0) return false;
        timeout = static_cast<int>(left.count());
      }
      struct pollfd fds[2] = {{rfd, POLLIN, 0}, {end.Fd(), POLLIN, 0}};
      int ready = ::poll(fds, deadline || end.Fd() < 0 ? 1 : 2, timeout);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return true;  // cannot happen on descriptors we own
      }
      if (!deadline) {
        const bool look = end.Fd() >= 0 ? fds[1].revents != 0 : clock::now() >= nextLook;
        if (look && end.Ended()) {
          deadline = clock::now() + interrupt::OutputGrace();
        } else if (look) {
          nextLook = clock::now() + period;
        }
      }
      if (fds[0].revents != 0 && !(spliced ? spliceOnce(rfd) : readOnce(rfd, buf.get()))) return true;
    }
  }

  // Why the output could not be written, or the empty error.
  Error WriteError() const {
    if (consoleErr_) return Error("could not write the output: " + consoleErr_.Message(), consoleErr_);
    if (writeErr_ != 0) return Error("could not write the output: " + ErrnoText(writeErr_));
    return {};
  }

 private:
  // One read of what the pipe holds; false at its end.
  bool readOnce(int rfd, char* buf) {
    for (;;) {
      ssize_t n = ::read(rfd, buf, kChunk);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;  // cannot happen on a pipe we own; the program then gets SIGPIPE
      }
      if (n == 0) return false;
      Put(std::string_view(buf, static_cast<std::size_t>(n)));
      return true;
    }
  }

  // Moves what the pipe holds to its destination inside the kernel; false at
  // the pipe's end. Where splice does not apply (a regular file, which
  // splice(2) writes without the file position lock that write(2) takes, so
  // that other threads writing to it, the spinner and the logger, could land
  // at the same offset; or a destination splice cannot serve) it reads.
  bool spliceOnce(int rfd) {
    if (splice_ == spliceState::Unknown) chooseDestination();
    if (splice_ == spliceState::No) {
      if (!fallback_) fallback_.reset(new char[kChunk]);
      return readOnce(rfd, fallback_.get());
    }
    for (;;) {
      // Poll said the pipe is readable: this returns once it has moved what
      // is there, without waiting for more.
      ssize_t n = ::splice(rfd, nullptr, dest_, nullptr, kPipeSize, SPLICE_F_MOVE);
      if (n > 0) return true;
      if (n == 0) return false;
      if (errno == EINTR) continue;
      if (mode_ == Mode::Run && dest_ == outFd_ && errno != EINVAL && errno != EBADF) {
        // A real write failure: keep draining into /dev/null.
        writeErr_ = errno;
        if (writeErr_ == EPIPE && sigpipe_) sigpipe_->Raised();
        devnull_.reset(::open("/dev/null", O_WRONLY | O_CLOEXEC));
        dest_ = devnull_.get();
        if (dest_ < 0) splice_ = spliceState::No;
        continue;
      }
      splice_ = spliceState::No;  // splice cannot serve this destination: read and write
      if (!fallback_) fallback_.reset(new char[kChunk]);
      return readOnce(rfd, fallback_.get());
    }
  }

  void chooseDestination() {
    splice_ = spliceState::No;
    dest_ = outFd_;
    if (mode_ == Mode::Quiet || writeErr_ != 0) {
      devnull_.reset(::open("/dev/null", O_WRONLY | O_CLOEXEC));
      dest_ = devnull_.get();
      if (dest_ < 0) return;
    } else {
      struct stat st {};
      if (::fstat(dest_, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode))) return;
    }
    splice_ = spliceState::Yes;
  }

  enum class spliceState { Unknown, Yes, No };
  spliceState splice_ = spliceState::Unknown;
  int dest_ = -1;
  Fd devnull_;
  std::unique_ptr<char[]> fallback_;
  Mode mode_;
  int outFd_;
  std::string& captured_;
  int writeErr_ = 0;
  std::shared_ptr<Writer> console_;
  Error consoleErr_;
  std::optional<SigpipeBlock> sigpipe_;
};

Result runCommand(std::string_view line, Mode mode, int outFd) {
  Result res;
  auto words = SplitWords(line);
  if (!words) {
    res.Err = words.error();
    return res;
  }
  if (words->empty()) {
    res.Err = Error("empty command line: no program to run");
    return res;
  }
  OutputSink sink(mode, outFd, res.Output);
  auto finishWithStartError = [&](Error err) {
    sink.Put(err.Message() + "\n");
    res.Err = std::move(err);
    return res;
  };

  auto path = LookPath((*words)[0]);
  if (!path) return finishWithStartError(path.error());

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return finishWithStartError(Error("pipe: " + ErrnoText(errno)));
  Fd rd(fds[0]), wr(fds[1]);
  (void)::fcntl(rd.get(), F_SETPIPE_SZ, kPipeSize);  // best effort
  Fd devnull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (devnull.get() < 0) return finishWithStartError(Error("open /dev/null: " + ErrnoText(errno)));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, devnull.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, wr.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, wr.get(), 2);
  // The program starts with no blocked signals and the default SIGPIPE
  // action, whatever this thread has set, as the leader of a session of its
  // own: a terminal's signals reach only the installer, which passes them
  // on (see interrupt), and without a controlling terminal the program
  // cannot be stopped for reading or writing one.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, def;
  sigemptyset(&none);
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);

  std::vector<char*> argv;
  argv.reserve(words->size() + 1);
  for (std::string& w : *words) argv.push_back(w.data());
  argv.push_back(nullptr);

  interrupt::Group group;
  Error startErr = interrupt::Start(group, [&](pid_t& pid) -> Error {
    int rc = ::posix_spawn(&pid, path->c_str(), &actions, &attr, argv.data(), environ);
    if (rc != 0) return Error("fork/exec " + *path + ": " + ErrnoText(rc));
    return {};
  });
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  wr.reset();
  devnull.reset();
  if (startErr.Is(interrupt::ErrInterrupted())) {
    // The install is stopping: nothing was started.
    res.Err = std::move(startErr);
    return res;
  }
  if (startErr) return finishWithStartError(std::move(startErr));
  const pid_t pid = group.Pid();

  {
    interrupt::EndWatch end(pid);
    if (!sink.Drain(rd.get(), end)) interrupt::LogOutputKeptOpen({rd.get()});
  }
  rd.reset();

  int status = 0;
  if (Error werr = group.Wait(status)) {
    res.Err = std::move(werr);
    return res;
  }
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code != 0) {
      res.ExitCode = code;
      res.Err = Error("exit status " + std::to_string(code));
    }
  } else if (WIFSIGNALED(status)) {
    res.Signal = WTERMSIG(status);
    std::string text = "signal: " + signalText(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    res.Err = Error(text);
  }
  // Standard output lost with a terminal that hung up is not the program's
  // failure: the install goes on without the terminal.
  if (!res.Err && !interrupt::HungUp()) {
    if (Error werr = sink.WriteError()) res.Err = std::move(werr);
  }
  return res;
}

}  // namespace

fenwarde::Result<std::string> LookPath(std::string_view name) {
  std::string file(name);
  if (file.find('/') != std::string::npos) {
    if (Error err = checkExecutable(file)) return Fail(execError(name, err));
    return file;
  }
  std::string path = env::Get("PATH");
  std::size_t start = 0;
  for (; !path.empty();) {
    std::size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir.back() == '/' ? dir + file : dir + "/" + file;
    if (!checkExecutable(candidate)) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return Fail(execError(name, Error("executable file not found in $PATH")));
}

namespace {
// Runs the command and leaves a record of it in the install log.
Result auditedCommand(std::string_view commandLine, Mode mode, int outFd) {
  if (!dryrun::MayRun()) {
    Result refused;
    refused.Err = dryrun::Refusal("run " + text::Quote(commandLine));
    return refused;
  }
  auto start = std::chrono::steady_clock::now();
  Result r = runCommand(commandLine, mode, outFd);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  logger::Audit("command finished", {{"command", commandLine},
                                     {"result", r.Err ? r.Err.Message() : std::string("exit status 0")},
                                     {"duration_ms", static_cast<long long>(ms)}});
  return r;
}
}  // namespace

Result scriptRunner::Capture(std::string_view commandLine) { return auditedCommand(commandLine, Mode::Capture, outFd_); }
Result scriptRunner::Quiet(std::string_view commandLine) { return auditedCommand(commandLine, Mode::Quiet, outFd_); }
Result scriptRunner::Run(std::string_view commandLine) { return auditedCommand(commandLine, Mode::Run, outFd_); }

std::shared_ptr<Runner> DefaultRunner() {
  static const std::shared_ptr<Runner> runner = std::make_shared<scriptRunner>();
  return runner;
}

}  // namespace fenwarde::shell
