// The install verb, the command's default: enrols the host (or sets up a
// masterless node), or plans it with --dry-run.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/fenwarde-install/options.h"
#include "internal/config/config.h"
#include "internal/core/error.h"

namespace fenwarde::command {

// The installation flows the install verb dispatches to (tests put their
// own in place).
struct Flows {
  std::function<Error(const std::string& environment, config::Config)> install;
  std::function<Error(config::Config)> installMasterless;
  // Their dry runs (--dry-run).
  std::function<Error(const std::string& environment, config::Config)> plan;
  std::function<Error(config::Config)> planMasterless;
};
Flows DefaultFlows();

// The install verb's options, filled by the parser.
struct InstallOptions {
  bool help = false, version = false, debug = false, masterless = false, assumeYes = false, dryRun = false;
  bool reenrol = false, migrate = false;
  std::string certname, environment, puppetServer, repositoryURL, waitForCert, caFingerprint, caFile, resultFile;
  std::string agentProxy, caServer, serverList;
  std::vector<std::string> extensions, customAttributes;
  std::vector<std::string> positional;  // accepted and ignored
};
Verb InstallVerb(InstallOptions& o);

// The examples of the install's help.
std::string InstallExamples();

// Runs the install verb with the words after the program's name, without
// "install" when it was given (`named`: its --help is then the verb's
// own). The whole command line is for the install log. The exit status.
int RunInstall(int argc, char** argv, const std::vector<std::string>& args, const Flows& flows, bool named);

// A certname the agent accepts: printable ASCII but "/", lower case.
Error CheckCertname(std::string_view certname);

// --wait-for-cert: "90s", "10m", "1h", "1m30s", or seconds alone; at most
// one hour. The number of seconds (0: no wait).
Result<int> ParseWaitForCert(std::string_view value);

// -E/--environment if not empty, else OPENVOX_ENVIRONMENT if not empty, else
// "master".
std::string ChooseEnvironment(const std::string& flagValue);

}  // namespace fenwarde::command
