// The work of two install steps, shared by the install and its dry run (whose
// agent service records instead of acting), so that the plan follows the
// install's own order and conditions.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "internal/agentinfo/agentinfo.h"
#include "internal/certs/cabundle.h"
#include "internal/config/config.h"
#include "internal/core/error.h"
#include "internal/provisioner/provisioner.h"
#include "internal/puppet/puppet.h"
#include "internal/shell/shell.h"

namespace fenwarde::app {

// Milliseconds since `start`, for the steps' times in the result.
inline long long MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Runs one step under the spinner, unless the run is stopping. A step
// during which a stop signal arrived ends with the cross line and the
// interrupted error, whatever its work returned. Its end is recorded in the
// run's result.
Error RunStep(const std::string& caption, const std::function<Error()>& work);

// What "Checking Compatibility" learns for the later steps.
struct Checked {
  // The server's CA: the pinned one once the server has shown it, else (on
  // a host that has an SSL directory already) the one it hands out, to
  // compare with the agent's.
  std::optional<certs::CABundle> serverCA;
  bool pinned = false;
  // The server the probe found (the first of a server list that answered).
  puppet::FoundServer found;
  puppet::SSLDirState ssl;
};

// The agent found on the host before the install, and what the install
// does with it.
struct Previous {
  agentinfo::Agent agent;
  // Another agent than a current OpenVox one, replaced by this install: its
  // service stopped first, its package swapped for OpenVox's.
  bool replace = false;
  // ... keeping its identity (--migrate): its SSL directory carried, its
  // certname, server and environment kept unless given.
  bool migrate = false;
  // An older OpenVox agent (7 or later, below the pinned version), the same
  // agent: its package upgraded in place, its SSL directory and
  // certificate left as they are, its certname kept. Neither replaced nor
  // migrated (with --migrate, its server and environment are kept as
  // --migrate keeps them).
  bool upgrade = false;
  // ... enrolling afresh (--reenrol): its SSL directory moved aside.
  bool afresh = false;
};

// Detects the agent on the host (before the question: nothing is changed
// or sent), records it in the result, and decides. A migration's certname,
// server and environment go into `cfg` and `environment`. An error stops
// the install before its question: another agent without --migrate or
// --reenrol, one too old to migrate, a --certname that contradicts the
// one kept, values the install cannot write.
// `tool` is the host's package tool (null: chosen from os-release).
Error examineAgent(shell::Runner& runner, config::Config& cfg, std::string& environment, Previous& prev,
                   std::shared_ptr<const pkgtool::Tool> tool = nullptr);

// What a dry run itself does, exactly, for the lines under its title: what
// it reads, the requests it makes (`asksServer`: the Puppet server's status
// and CA), and its one trace on the host, the install log's record (none
// when there is no install log: a dry run does not make one).
std::string DryRunSays(bool asksServer);

// The set-up lines about the agent found ("this host runs ..."), none
// without one.
std::vector<std::string> agentLines(const Previous& prev);

// "Checking Compatibility": the host check, the pinned CA as the server
// shows it, the server probe, and the agent's SSL directory, which stops
// the install when it cannot work with this server (unless --reenrol).
Error checkHostAndServer(const puppet::Service& service, shell::Runner& runner, const config::Config& cfg,
                         Checked& c);

// "Configuring Openvox": the services stopped, the SSL directory moved
// aside (--reenrol; `movedAside` gets where), the configuration, the
// install-date fact, the pinned CA, the certificate request's attributes.
// `say` tells the user a note (false) or a warning (true).
// A migration first carries the old agent's SSL directory (a directory at
// the destination moved aside) and names the settings not carried.
Error configureAgent(const puppet::Service& service, const config::Config& cfg, const Checked& c,
                     const puppet::CsrAttributes& attributes, std::string& movedAside,
                     const std::function<void(const std::string& text, bool warning)>& say,
                     const Previous& prev = {});

// A note (false) or warning (true) of the install: a line of its own on the
// terminal, a record in the install log, and in a managed install a line at
// the log server.
void tell(const puppet::Service& service, const std::string& text, bool warning);

// "Installing Openvox" with the host's package tool (the provisioner's
// `installed` and `replace`): an OpenVox agent at the pinned version (or
// newer), installed whole, kept and said so (no download, no command); an
// older OpenVox upgraded in place, a copy of its puppet.conf kept first
// when the new one leaves settings of it out; after another agent, its
// service stopped with its own program, then the package swapped. Then
// (not in a dry run) the agent on the host is looked up again, and the
// run's result and the install log learn its version; a failed upgrade
// says what is installed now.
Error replaceAgent(const puppet::Service& service, provisioner::Provisioner prov, const Previous& prev);

// "Configuring Openvox" of an upgrade, once puppet.conf is written: the old
// settings it leaves out named (agentinfo::SettingsNotCarried, less those
// that every install writes again, as `[main] stringify_facts`), and a
// major upgrade said so, each told (`say`). (The package's own copy of
// puppet.conf that its tool left went after the package step: the
// provisioner's.)
void upgradeConfigured(const puppet::Service& service, const Previous& prev,
                       const std::function<void(const std::string& text, bool warning)>& say);

}  // namespace fenwarde::app
