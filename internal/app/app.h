// The installation flows: the managed (or opensource) install with its
// confirmation and steps, and the masterless install.
#pragma once

#include <string>

#include "internal/config/config.h"
#include "internal/core/error.h"
#include "internal/core/writer.h"
#include "internal/provisioner/provisioner.h"
#include "internal/puppet/puppet.h"
#include "internal/shell/shell.h"

namespace fenwarde::app {

inline constexpr const char* kAgentDisabledLock = "/opt/puppetlabs/puppet/cache/state/agent_disabled.lock";
inline constexpr const char* kAgentCommand = "/opt/puppetlabs/bin/puppet";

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

// Installs the agent package only when the agent command is missing, then
// stops its service and writes the install-date fact.
Error installAgentIfMissing(const provisioner::Provisioner& p, const puppet::Service& service, shell::Runner& runner,
                            const std::string& agentCommand = kAgentCommand);

// Asks "Please confirm to continue (Yes/No)?" and reads one answer from the
// descriptor: y or yes (any case, blanks around) continue; an empty line
// asks again; anything else, or the end of input, declines.
bool shouldContinueAfterConfirmation(int fd = 0, Writer& out = Stdout());

}  // namespace fenwarde::app
