// How the installer stops when it is told to.
//
// SIGINT and SIGTERM stop the install: from the first one on, no further
// command or request starts, the running command's process group receives
// the same signal, and what is still running after a bound (10 s) is killed
// with SIGKILL; a second signal kills it at once. The flow then ends with
// "interrupted by SIGINT" (the first signal's name) and the process exits
// with 128 + its number.
//
// SIGHUP (the terminal went away: a dropped SSH session) does not stop the
// install: nothing is passed on to the running command, the standard
// streams that were a terminal now hung up are pointed at /dev/null, and the
// install goes on to its end, its records still reaching the install log.
//
// Commands are started as the leaders of sessions of their own (see Start):
// a terminal's Ctrl-C reaches only the installer, which decides what the
// command gets, and a command has no controlling terminal, so it can never
// be stopped by SIGTTIN or SIGTTOU.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

#include "internal/core/error.h"

namespace fenwarde::interrupt {

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread and starts the
// thread that receives them. Call once from main, before any other thread
// exists: later threads inherit the mask (commands are started with no
// blocked signals). A signal the installer was started with ignored (a
// background job of a shell script ignores SIGINT, nohup SIGHUP) stays
// ignored. Later calls do nothing.
void Install();

// The first stop signal received (SIGINT or SIGTERM), or 0 while none was.
int Received();
// How many stop signals were received.
int Count();
// Whether a SIGHUP was received.
bool HungUp();

// "SIGINT", "SIGTERM", "SIGHUP"...; "signal N" for a number without a name.
std::string Name(int sig);

// The identity of the error an interrupted install ends with.
const Error& ErrInterrupted();
// "interrupted by SIGINT" (the first stop signal), which Is ErrInterrupted;
// the empty error while no stop signal was received.
Error Err();

// Sleeps for `d`, or less when a stop signal arrives. False when the install
// is stopping.
bool SleepFor(std::chrono::milliseconds d);

// A descriptor that becomes readable (poll) once a stop signal has arrived.
// Never read from it or close it.
int WakeFd();

// The process group of one running command, known to the stop path from
// Start until Release.
class Group {
 public:
  Group() = default;
  ~Group() { Release(); }
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  // The command's pid, which is its process group's id; -1 before Start.
  pid_t Pid() const { return pid_; }
  // Call once the command has been waited for.
  void Release();

 private:
  friend Error Start(Group& group, const std::function<Error(pid_t& pid)>& spawn);
  pid_t pid_ = -1;
};

// Starts a command with `spawn`, unless the install is stopping: then
// nothing is started and the result is Err(). `spawn` must start the
// command as the leader of a session of its own (POSIX_SPAWN_SETSID), so
// that its pid names its process group, and set `pid`, or return why it
// could not. Until the group is released, a stop signal is passed on to
// the whole group. The check and the start are one step: a signal arrives
// either before it (nothing starts) or after (the group receives it).
Error Start(Group& group, const std::function<Error(pid_t& pid)>& spawn);

// The install has ended: signals received from now on change nothing and
// log nothing, so that the install log's last record stays the last.
void Close();

// Behaves as if `sig` had been received, on the same path as a real one.
// For tests.
void Deliver(int sig);

struct Options {
  // How long a command may take to end after its stop signal before it is
  // killed with SIGKILL.
  std::chrono::milliseconds stopWait{10000};
};
// Forgets every signal received and every group (tests only; the groups
// must have been released) and takes new options.
void ResetForTesting(Options options = {});

}  // namespace fenwarde::interrupt
