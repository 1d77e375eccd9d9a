// Runs a program as a child process for tests, with a given environment and
// standard input, and collects its standard output, standard error and status.
#pragma once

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

}  // namespace fenwarde::testing
