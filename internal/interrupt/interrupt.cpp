/*
 * Receives stop and hangup signals on a dedicated thread and coordinates the end of running
 * commands. The first stop signal is recorded, passed on to each registered process group and
 * followed by a bounded wait, after which the rest are killed; a further one kills at once. A
 * hangup only replaces dead terminal streams. One mutex guards the set of groups, so starting,
 * releasing and signalling a command can't overlap. Commands enter through Start and leave through
 * Release, which must come before they are reaped.
 */
#include "internal/interrupt/interrupt.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "internal/core/file.h"
#include "internal/core/text.h"
#include "internal/logger/logger.h"

namespace fenwarde::interrupt {
namespace {

// Process-wide; never destroyed, since the receiving thread and a killer
// thread may still run while the process exits.
struct State {
  State() {
    // Non-blocking, so the write in onStop can't stall and the draining loop in ResetForTesting
    // ends. On failure both ends are -1, which the users of the pipe test for.
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) wake[0] = wake[1] = -1;
  }

  // Holds the signal that began the stop; later ones raise only the count. Atomic, so it can be
  // read without the mutex.
  std::atomic<int> first{0};
  std::atomic<int> count{0};
  std::atomic<bool> hungUp{false};

  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  // Makes killAfterBound return without killing anything.
  bool resetting = false;
  // Process group ids of running commands, guarded by mu.
  std::set<pid_t> groups;
  Options options;
  std::thread killer;
  int wake[2];
  // Which of the standard descriptors were a terminal at start.
  bool terminal[3] = {false, false, false};
};

State& state() {
  static State* s = new State;
  return *s;
}

// After the first stop signal: waits for the running commands to end, at
// most the bound, then kills what is left.
void killAfterBound() {
  State& s = state();
  std::vector<pid_t> left;
  std::chrono::milliseconds bound;
  {
    std::unique_lock lock(s.mu);
    bound = s.options.stopWait;
    // Ends early once Release has removed the last group; nothing is left to kill then.
    s.cv.wait_for(lock, bound, [&] { return s.groups.empty() || s.resetting; });
    if (s.resetting) return;
    left.assign(s.groups.begin(), s.groups.end());
    for (pid_t g : left) (void)::killpg(g, SIGKILL);
  }
  // Logged after the mutex is dropped, so that a slow log doesn't hold up Start or Release.
  for (pid_t g : left) {
    logger::Debug("command still running after its stop signal: killed",
                  {{"pgid", static_cast<long>(g)}, {"bound_ms", static_cast<long long>(bound.count())}});
  }
}

void onStop(int sig) {
  State& s = state();
  std::vector<pid_t> targets;
  bool firstNow = false;
  {
    std::lock_guard lock(s.mu);
    if (s.closed) return;
    s.count.fetch_add(1);
    int none = 0;
    // Succeeds only while first is 0. After SIGINT and then SIGTERM, first is still SIGINT, count
    // is 2, and the second pass sends SIGKILL.
    firstNow = s.first.compare_exchange_strong(none, sig);
    targets.assign(s.groups.begin(), s.groups.end());
    // Under the lock: a group is released only after its command was
    // waited for, so every id here still names a live group.
    for (pid_t g : targets) (void)::killpg(g, firstNow ? sig : SIGKILL);
    if (firstNow) {
      if (s.wake[1] >= 0) {
        char b = 1;
        (void)!::write(s.wake[1], &b, 1);
      }
      // The bounded wait needs a thread of its own, since this one must stay free to receive a
      // second stop signal.
      s.killer = std::thread(killAfterBound);
    }
    // Wakes sleepers in SleepFor.
    s.cv.notify_all();
  }
  if (firstNow) {
    logger::Debug("stop signal received: stopping", {{"signal", Name(sig)}, {"commands", targets.size()}});
  } else {
    logger::Debug("another stop signal received: running commands killed",
                  {{"signal", Name(sig)}, {"commands", targets.size()}});
  }
}

// The terminal went away: the streams that were on it now get EIO for
// every write. They are pointed at /dev/null, so that writing to them
// neither fails nor blocks, and the install goes on.
void onHangup() {
  State& s = state();
  {
    std::lock_guard lock(s.mu);
    if (s.closed) return;
  }
  // The warning is given once, though the streams are examined at every hangup.
  bool firstNow = !s.hungUp.exchange(true);
  int replaced = 0;
  for (int fd = 0; fd < 3; ++fd) {
    if (!s.terminal[fd]) continue;
    struct termios t {};
    // Only EIO marks a terminal that is gone; a stream since redirected to a file gives another
    // error and is left alone.
    if (::tcgetattr(fd, &t) == 0 || errno != EIO) continue;  // still a working terminal
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) continue;
    // dup2 clears close-on-exec on the copy, so later commands still inherit the stream.
    if (::dup2(null, fd) >= 0) ++replaced;
    ::close(null);
  }
  if (firstNow) {
    logger::Warn("the terminal hung up: the install goes on without it",
                 {{"signal", "SIGHUP"}, {"streams_closed", replaced}});
  }
}

void dispatch(int sig) {
  if (sig == SIGHUP) {
    onHangup();
  } else {
    onStop(sig);
  }
}

}  // namespace

// Call before other threads start: they inherit the blocked mask, and a thread that has these
// signals unblocked would take their default action.
void Install() {
  static std::once_flag once;
  std::call_once(once, [] {
    State& s = state();
    for (int fd = 0; fd < 3; ++fd) s.terminal[fd] = ::isatty(fd) == 1;
    sigset_t set;
    sigemptyset(&set);
    bool any = false;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
      struct sigaction old {};
      // A signal ignored at start stays ignored, as under nohup.
      if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
      sigaddset(&set, sig);
      any = true;
    }
    if (!any) return;
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // sigwait delivers signals as ordinary calls on this thread, so dispatch may lock mutexes and
    // log, which a signal handler must not.
    std::thread([set] {
      for (;;) {
        int sig = 0;
        if (::sigwait(&set, &sig) == 0) dispatch(sig);
      }
    }).detach();
  });
}

int Received() { return state().first.load(); }
int Count() { return state().count.load(); }
bool HungUp() { return state().hungUp.load(); }

std::string Name(int sig) {
  const char* abbrev = ::sigabbrev_np(sig);
  // Numbers without an abbreviation are spelled out, such as "signal 99".
  if (abbrev == nullptr) return "signal " + std::to_string(sig);
  return std::string("SIG") + abbrev;
}

const Error& ErrInterrupted() {
  static const Error e("interrupted");
  return e;
}

Error Err() {
  int sig = Received();
  if (sig == 0) return {};
  return Error("interrupted by " + Name(sig), ErrInterrupted());
}

bool SleepFor(std::chrono::milliseconds d) {
  State& s = state();
  std::unique_lock lock(s.mu);
  // The predicate covers a signal that came before the call, and wake-ups meant for others, such
  // as those from Release.
  s.cv.wait_for(lock, d, [&] { return s.first.load() != 0; });
  return s.first.load() == 0;
}

// The byte is drained only in ResetForTesting here, so the descriptor stays readable after the
// first stop signal for pollers that don't read it.
int WakeFd() { return state().wake[0]; }

void Group::Release() {
  // Makes a repeated release harmless.
  if (pid_ < 0) return;
  State& s = state();
  {
    std::lock_guard lock(s.mu);
    s.groups.erase(pid_);
  }
  s.cv.notify_all();
  pid_ = -1;
}

Error Group::WaitEnded() const {
  siginfo_t info{};
  // WNOWAIT leaves the ended process unreaped, so its id can't be given to a new process while it
  // is still registered.
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return Error("wait: " + ErrnoText(errno));
  }
  return {};
}

// The order is what keeps killpg off strangers: wait for the end, unregister, and only then reap,
// which frees the id.
Error Group::Wait(int& status) {
  status = 0;
  if (pid_ < 0) return Error("wait: no command");
  // Release resets pid_, so the id is kept for waitpid.
  const pid_t pid = pid_;
  if (Error e = WaitEnded()) {
    Release();
    return e;
  }
  Release();
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error("wait: " + ErrnoText(errno));
  }
  return {};
}

EndWatch::EndWatch(pid_t pid) : pid_(pid) {
#ifdef SYS_pidfd_open
  {
    State& s = state();
    std::lock_guard lock(s.mu);
    if (s.options.noPidfd) return;
  }
  // A pidfd becomes readable when the process ends. Where the kernel refuses the call, fd_ keeps
  // its initial value.
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    fd_ = static_cast<int>(fd);
    (void)::fcntl(fd_, F_SETFD, FD_CLOEXEC);
  }
#endif
}

EndWatch::~EndWatch() {
  if (fd_ >= 0) ::close(fd_);
}

bool EndWatch::Ended() const {
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  // ECHILD: reaped already, which counts as ended.
  if (rc != 0) return true;
  // With WNOHANG, a process still running also returns success but leaves si_pid at 0.
  return info.si_pid == pid_;
}

std::chrono::milliseconds OutputGrace() {
  State& s = state();
  std::lock_guard lock(s.mu);
  // After a stop signal the grace shrinks to 100 ms at most: 2 seconds becomes 100 ms, while 50 ms
  // stays 50.
  if (s.first.load() != 0) return std::min(s.options.outputGrace, std::chrono::milliseconds(100));
  return s.options.outputGrace;
}

std::vector<PipeHolder> PipeHolders(int fd) {
  std::vector<PipeHolder> holders;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return holders;
  // Each end of a pipe shows up under /proc/PID/fd as a link with this text, so equal inode
  // numbers mean the same pipe.
  const std::string want = "pipe:[" + std::to_string(st.st_ino) + "]";
  const long self = static_cast<long>(::getpid());
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return holders;
  while (struct dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Skips entries that aren't processes, and this process, which has the pipe open itself.
    if (pid <= 0 || *end != '\0' || pid == self) continue;
    const std::string dir = "/proc/" + std::string(e->d_name);
    DIR* fds = ::opendir((dir + "/fd").c_str());
    // The process may have ended meanwhile or belong to another user; the list is therefore a best
    // effort.
    if (fds == nullptr) continue;
    bool holds = false;
    while (struct dirent* f = ::readdir(fds)) {
      if (f->d_name[0] == '.') continue;
      char link[64];
      ssize_t n = ::readlinkat(::dirfd(fds), f->d_name, link, sizeof link);
      if (n > 0 && std::string_view(link, static_cast<std::size_t>(n)) == want) {
        holds = true;
        break;
      }
    }
    ::closedir(fds);
    if (!holds) continue;
    std::string name;
    if (auto comm = ReadFile(dir + "/comm")) {
      name = text::StripControlChars(*comm);
    }
    holders.push_back({pid, name.empty() ? "another process" : name});
  }
  ::closedir(proc);
  std::sort(holders.begin(), holders.end(), [](const PipeHolder& a, const PipeHolder& b) { return a.pid < b.pid; });
  return holders;
}

void LogOutputKeptOpen(const std::vector<int>& fds) {
  constexpr const char* kText = "the command has ended but another process keeps its output open: not waiting for it";
  std::vector<PipeHolder> holders;
  for (int fd : fds) {
    for (PipeHolder& h : PipeHolders(fd)) {
      // A process that holds both stdout and stderr is reported once.
      bool seen = std::any_of(holders.begin(), holders.end(), [&](const PipeHolder& o) { return o.pid == h.pid; });
      if (!seen) holders.push_back(std::move(h));
    }
  }
  if (holders.empty()) {
    logger::Info(kText);
    return;
  }
  for (const PipeHolder& h : holders) logger::Info(kText, {{"pid", h.pid}, {"process", h.name}});
}

Error Start(Group& group, const std::function<Error(pid_t& pid)>& spawn) {
  group.Release();
  State& s = state();
  // Held across spawn: a stop signal either comes first and prevents the start, or finds the new
  // group registered. So spawn must not call anything that takes this mutex, and the pid it sets
  // must lead its own process group.
  std::lock_guard lock(s.mu);
  if (s.first.load() != 0) return Err();
  pid_t pid = -1;
  if (Error e = spawn(pid)) return e;
  group.pid_ = pid;
  s.groups.insert(pid);
  return {};
}

void Close() {
  State& s = state();
  std::lock_guard lock(s.mu);
  // Later signals are still received but then dropped, so they no longer end the process either.
  s.closed = true;
}

void Deliver(int sig) { dispatch(sig); }

void ResetForTesting(Options options) {
  State& s = state();
  std::thread old;
  {
    std::lock_guard lock(s.mu);
    s.resetting = true;
    old = std::move(s.killer);
  }
  s.cv.notify_all();
  // Joined without the mutex, which the killer thread needs to leave its wait.
  if (old.joinable()) old.join();
  std::lock_guard lock(s.mu);
  s.resetting = false;
  s.closed = false;
  // Forgets the groups without signalling them.
  s.groups.clear();
  s.first.store(0);
  s.count.store(0);
  s.hungUp.store(false);
  s.options = options;
  char buf[16];
  while (s.wake[0] >= 0 && ::read(s.wake[0], buf, sizeof buf) > 0) {
  }
}

}  // namespace fenwarde::interrupt
