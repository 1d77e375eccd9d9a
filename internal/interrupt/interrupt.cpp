#include "internal/interrupt/interrupt.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "internal/logger/logger.h"

namespace fenwarde::interrupt {
namespace {

// Process-wide; never destroyed, since the receiving thread and a killer
// thread may still run while the process exits.
struct State {
  State() {
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) wake[0] = wake[1] = -1;
  }

  std::atomic<int> first{0};
  std::atomic<int> count{0};
  std::atomic<bool> hungUp{false};

  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  bool resetting = false;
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
    s.cv.wait_for(lock, bound, [&] { return s.groups.empty() || s.resetting; });
    if (s.resetting) return;
    left.assign(s.groups.begin(), s.groups.end());
    for (pid_t g : left) (void)::killpg(g, SIGKILL);
  }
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
      s.killer = std::thread(killAfterBound);
    }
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
  bool firstNow = !s.hungUp.exchange(true);
  int replaced = 0;
  for (int fd = 0; fd < 3; ++fd) {
    if (!s.terminal[fd]) continue;
    struct termios t {};
    if (::tcgetattr(fd, &t) == 0 || errno != EIO) continue;  // still a working terminal
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) continue;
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
      if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
      sigaddset(&set, sig);
      any = true;
    }
    if (!any) return;
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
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
  s.cv.wait_for(lock, d, [&] { return s.first.load() != 0; });
  return s.first.load() == 0;
}

int WakeFd() { return state().wake[0]; }

void Group::Release() {
  if (pid_ < 0) return;
  State& s = state();
  {
    std::lock_guard lock(s.mu);
    s.groups.erase(pid_);
  }
  s.cv.notify_all();
  pid_ = -1;
}

Error Start(Group& group, const std::function<Error(pid_t& pid)>& spawn) {
  group.Release();
  State& s = state();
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
  if (old.joinable()) old.join();
  std::lock_guard lock(s.mu);
  s.resetting = false;
  s.closed = false;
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
