// The fenwarde-install command: flags, help and version, the start-up check
// and the run action. main() only calls Main.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/config/config.h"
#include "internal/core/error.h"

namespace fenwarde::command {

inline constexpr const char* kName = "fenwarde-install";
// Where every run appends its records (FENWARDE_INSTALL_LOG overrides it).
inline constexpr const char* kInstallLogPath = "/var/log/fenwarde-install.log";

// The installation flows the run action dispatches to.
struct Flows {
  std::function<Error(const std::string& environment, config::Config)> install;
  std::function<Error(config::Config)> installMasterless;
  // Their dry runs (--dry-run).
  std::function<Error(const std::string& environment, config::Config)> plan;
  std::function<Error(config::Config)> planMasterless;
};
Flows DefaultFlows();

// Runs the command with the process's arguments and returns the exit status.
int Main(int argc, char** argv, const Flows& flows = DefaultFlows());

// The help text (everything --help prints).
std::string HelpText();

// A certname the agent accepts: printable ASCII but "/", lower case.
Error CheckCertname(std::string_view certname);

// --wait-for-cert: "90s", "10m", "1h", "1m30s", or seconds alone; at most
// one hour. The number of seconds (0: no wait).
Result<int> ParseWaitForCert(std::string_view value);

// -E/--environment if not empty, else OPENVOX_ENVIRONMENT if not empty, else
// "master".
std::string ChooseEnvironment(const std::string& flagValue);

}  // namespace fenwarde::command
