// Runs a program as a child process for tests, with a given environment and
// standard input, and collects its standard output, standard error and status.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fenwarde::testing {

struct ProcessResult {
  int exitStatus = -1;  // exit status, or -1 when ended by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

// `env` is the child's whole environment. `input` is written to its standard
// input, which is then closed (nothing: /dev/null).
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                         const std::optional<std::string>& input = std::nullopt);

// A process that a test's command leaves running on purpose (a daemon in a
// session of its own, a background job): its pid is read from the file the
// command writes, and it is killed when the object goes away.
class Leftover {
 public:
  explicit Leftover(std::filesystem::path pidFile) : pidFile_(std::move(pidFile)) {}
  ~Leftover();
  Leftover(const Leftover&) = delete;
  Leftover& operator=(const Leftover&) = delete;

  // The pid from the file, or -1 while there is none.
  pid_t Pid();
  // Whether it runs (not gone, not a zombie).
  bool Running();
  // The file's path, for the command.
  const std::filesystem::path& PidFile() const { return pidFile_; }

 private:
  std::filesystem::path pidFile_;
  pid_t pid_ = -1;
};

// A shell script that starts `sleep 120` in the background and writes its
// pid to `pidFile` once the process runs as `sleep`; with `ownSession` the
// sleep is the leader of a session of its own (setsid), as a daemon of a
// package's script is, else it stays in the script's process group. Its
// standard output and standard error are the script's.
std::string StartLeftoverScript(const std::filesystem::path& pidFile, bool ownSession);

}  // namespace fenwarde::testing
