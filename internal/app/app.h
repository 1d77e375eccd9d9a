// The installation flows: the managed (or opensource) install with its
// confirmation and steps, and the masterless install.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.h"
#include "internal/core/error.h"
#include "internal/core/writer.h"
#include "internal/provisioner/provisioner.h"
#include "internal/puppet/puppet.h"
#include "internal/shell/shell.h"

namespace fenwarde::app {

inline constexpr const char* kAgentDisabledLock = "/opt/puppetlabs/puppet/cache/state/agent_disabled.lock";
inline constexpr const char* kAgentCommand = "/opt/puppetlabs/bin/puppet";

// The captions of the install's steps.
inline constexpr const char* kStepVerifyToken = "Verifying Token";
inline constexpr const char* kStepCheck = "Checking Compatibility";
inline constexpr const char* kStepInstall = "Installing Openvox";
inline constexpr const char* kStepConfigure = "Configuring Openvox";
inline constexpr const char* kStepRun = "Running Openvox";

// The echo lines of the install, at its start, at its end, and when the
// agent is disabled.
inline constexpr const char* kStartEcho = "echo Starting Fenwarde Install Setup ";
inline constexpr const char* kFinishEcho = "echo Finished Kestova Setup ";
inline constexpr const char* kDisabledEcho = "echo Exiting, openvox-agent is already installed and set to disabled";

// The Puppet server as the banner names it: the setting, or the server
// list ("a.example:8140,b.example:443").
std::string ServersText(const config::Config& cfg);

// The management API's base URL: the beta API's when KESTOVA_ENV is exactly
// "1", else production's.
std::string APIBaseURL();

// The run's result learns where the agent goes: the first server and its
// port, the servers as given, the CA server and the proxy.
void RecordNetwork(const config::Config& cfg);

// The steps of a mode ("managed", "opensource", "masterless"), in order. The
// masterless install has no spinner lines, but the same three phases.
std::vector<std::string> StepNames(std::string_view mode);

// Found in the chain of the error that ends an install whose certificate
// request the Puppet server has not signed (yet).
extern const Error ErrAwaitingSignature;

// Enrols the host: banner, confirmation, then the steps "Verifying Token"
// (with a token), "Checking Compatibility" (the host, the server's CA
// against a pinned one, the server, and an SSL directory the agent could
// not use with it), "Installing Openvox", "Configuring Openvox" (with the
// SSL directory moved aside on request, the pinned CA and the certificate
// request's attributes written) and "Running Openvox". Returns the first
// failing step's error; nothing when done, declined, or stopped because
// the agent is disabled.
Error Install(const std::string& environment, config::Config cfg);

// Sets up a masterless node: host check, opensource marker, the agent when
// missing, the server-less configuration. No banner, question or spinner.
Error InstallMasterless(config::Config cfg);

// The dry runs of Install and InstallMasterless: the checks that only read
// (the host, free disk space, the Puppet server probe, the agent's state,
// the package lock), then the plan, printed: every command line in order,
// each file with its new content and its changes, the package and its
// pinned digest, the requests. Nothing on the host changes and nothing is
// sent but the probe. The error of a check that fails.
Error PlanInstall(const std::string& environment, config::Config cfg);
Error PlanMasterless(config::Config cfg);

// The captions of the uninstall's steps.
inline constexpr const char* kStepStop = "Stopping Openvox";
inline constexpr const char* kStepRemove = "Removing Openvox";
inline constexpr const char* kStepFiles = "Removing Configuration";
std::vector<std::string> UninstallStepNames();

struct UninstallOptions {
  bool assumeYes = false;  // --yes: no question
  bool purge = false;      // --purge: the SSL directory deleted, not moved aside
  bool debug = false;
  // --remove-dependents: the packages that depend on the agent's go too;
  // without it an uninstall that finds any names them and stops.
  bool removeDependents = false;
};

// Takes the agent off the host: what is there shown, the confirmation (or
// --yes), then the steps "Stopping Openvox" (the agent's service stopped
// and disabled), "Removing Openvox" (its package removed with the
// distribution's tool) and "Removing Configuration" (the SSL directory
// moved aside to ssl.removed-TIME, or deleted with --purge; puppet.conf,
// csr_attributes.yaml, the install-date fact and the opensource marker
// removed), and what only the Puppet server can do printed. The install
// log stays. Nothing there: said, and no error (the outcome "absent").
// Refused, changing nothing, for an agent this program does not install,
// and (unless --remove-dependents) when other packages depend on the
// agent's. Never ends as removed while the agent's program is still there.
Error Uninstall(const UninstallOptions& o);

// Its dry run: what is there, and the plan, printed; nothing changes.
Error PlanUninstall(const UninstallOptions& o);

// Found in the chain of the error of an uninstall that finds an agent this
// program does not install (Puppet's, a distribution's): a refusal, nothing
// changed.
extern const Error ErrNotOurAgent;
// Likewise for one that finds packages depending on the agent's without
// --remove-dependents.
extern const Error ErrDependents;

// Installs the agent package only when the agent command is missing, then
// stops its service and writes the install-date fact.
Error installAgentIfMissing(const provisioner::Provisioner& p, const puppet::Service& service, shell::Runner& runner,
                            const std::string& agentCommand = kAgentCommand);

// Asks "Please confirm to continue (Yes/No)?" and reads one answer from the
// descriptor: y or yes (any case, blanks around) continue; an empty line
// asks again; anything else, or the end of input, declines.
bool shouldContinueAfterConfirmation(int fd = 0, Writer& out = Stdout());

}  // namespace fenwarde::app
