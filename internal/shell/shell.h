// The local command runner: runs one program described by a command line,
// without a shell, and reports how it ended.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace fenwarde::shell {

// The outcome of one run.
struct Result {
  // Standard output and standard error merged in the order written; filled
  // only by Capture.
  std::string Output;
  // The exit status when the program exited with a non-zero status; 0 in
  // every other case (success, killed by a signal, not started, refused).
  std::int64_t ExitCode = 0;
  // The signal that ended the program, or 0.
  int Signal = 0;
  // Empty when the program exited with status 0; otherwise "exit status N",
  // "signal: killed" and the like, the start error, or the refusal of the
  // command line.
  fenwarde::Error Err;

  bool Succeeded() const { return !Err && ExitCode == 0; }
};

// Runs command lines. Each call blocks until the program has ended and its
// output has been consumed. The line is split by SplitWords (words.h); the
// first word names the program, looked up in PATH at the time of the call
// unless it holds a "/". The program gets an empty standard input, one pipe
// for its standard output and standard error, and the installer's
// environment and directory. A program that cannot be started gets its
// start error, followed by a line feed, in the output as if it had written
// it.
class Runner {
 public:
  virtual ~Runner() = default;
  // Returns the whole output in Output.
  virtual Result Capture(std::string_view commandLine) = 0;
  // Reads the output and discards it.
  virtual Result Quiet(std::string_view commandLine) = 0;
  // Copies the output to standard output as it arrives (through the step
  // runner's console writer while one is set, see Console()). If that
  // write fails, the rest of the output is drained so that the program can
  // end, and a run that would have succeeded reports the write error.
  virtual Result Run(std::string_view commandLine) = 0;
};

// The one implementation. It holds nothing but the descriptor that Run
// copies to, so one value serves the whole process and calls from several
// threads are independent.
class scriptRunner final : public Runner {
 public:
  // `outFd` is where Run copies the output: standard output, or another
  // descriptor in tests and benchmarks. The descriptor is not owned.
  explicit scriptRunner(int outFd = 1) : outFd_(outFd) {}

  Result Capture(std::string_view commandLine) override;
  Result Quiet(std::string_view commandLine) override;
  Result Run(std::string_view commandLine) override;

 private:
  int outFd_;
};

// The process-wide scriptRunner writing to standard output. It lives for
// the whole process; holders may keep the pointer as long as they like.
std::shared_ptr<Runner> DefaultRunner();

// Finds a program the way the runner does: a name with a "/" is used as
// given, any other is searched in the directories of PATH (an empty entry
// meaning the current directory). Errors read like
// `exec: "NAME": executable file not found in $PATH`.
fenwarde::Result<std::string> LookPath(std::string_view name);

}  // namespace fenwarde::shell
