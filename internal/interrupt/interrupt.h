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
#include <vector>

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
  // Waits until the command has ended, without reaping it: while it waits
  // to be reaped its id names no other process or group.
  Error WaitEnded() const;
  // Waits for the command, releases the group and reaps the command, in
  // that order: the stop path never signals an id that the command's end
  // has freed for another process. `status` is waitpid's.
  Error Wait(int& status);
  // Forgets the group without waiting (a command that was never started, or
  // one already reaped).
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

// Tells a poll loop when a started command has ended, without reaping it:
// a pidfd that becomes readable at the end where the kernel has pidfds
// (Linux 5.3 and later), otherwise a short period after which Ended() is
// asked again.
class EndWatch {
 public:
  explicit EndWatch(pid_t pid);
  ~EndWatch();
  EndWatch(const EndWatch&) = delete;
  EndWatch& operator=(const EndWatch&) = delete;

  // Readable once the command has ended; -1 without a pidfd.
  int Fd() const { return fd_; }
  // The poll timeout while the command runs: -1 with a pidfd, else the
  // period of the next look, in milliseconds.
  int PollMs() const { return fd_ >= 0 ? -1 : 100; }
  // Whether the command has ended (it may still wait to be reaped).
  bool Ended() const;

 private:
  pid_t pid_;
  int fd_ = -1;
};

// How long a runner keeps reading a command's output once the command itself
// has ended while some other process still holds the output open (a daemon
// that a package's script started, in a session of its own): 2 s, then the
// pipe is closed and that process left alone. A stopping install reads only
// what is already in the pipe (at most 100 ms), so that a stop ends within
// its bound.
std::chrono::milliseconds OutputGrace();

// A process that holds a pipe open.
struct PipeHolder {
  long pid = 0;
  std::string name;  // its command name without control characters
};
// The processes other than this one that hold a descriptor of the pipe
// whose end `fd` is, lowest pid first (/proc/PID/fd).
std::vector<PipeHolder> PipeHolders(int fd);
// Logs, at info level, that the command has ended while other processes
// keep its output pipes `fds` open, naming each, and that the run does not
// wait for them. Called before the run closes the pipes.
void LogOutputKeptOpen(const std::vector<int>& fds);

struct Options {
  // How long a command may take to end after its stop signal before it is
  // killed with SIGKILL.
  std::chrono::milliseconds stopWait{10000};
  // See OutputGrace.
  std::chrono::milliseconds outputGrace{2000};
  // EndWatch looks by period, as on a kernel without pidfds.
  bool noPidfd = false;
};
// Forgets every signal received and every group (tests only; the groups
// must have been released) and takes new options.
void ResetForTesting(Options options = {});

}  // namespace fenwarde::interrupt
