// The uninstall's parts, shared by the uninstall and its dry run (whose
// agent service records instead of acting), and tested one by one.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agentinfo/agentinfo.h"
#include "internal/pkgtool/pkgtool.h"
#include "internal/app/app.h"
#include "internal/core/error.h"
#include "internal/provisioner/provisioner.h"
#include "internal/puppet/puppet.h"

namespace fenwarde::app {

// What an uninstall finds on the host.
struct Installation {
  agentinfo::Agent agent;
  // The OpenVox agent's package (or gem), to remove; empty: none installed.
  std::string package;
  bool gem = false;
  // Another agent than OpenVox (Puppet's, a distribution's): not this
  // program's to remove.
  bool foreignAgent = false;
  // The files the installer writes that are there, in the order they go.
  std::vector<std::string> files;
  // The agent's SSL directory is there.
  bool sslDir = false;
  // The name and server its certificate (or request) is known under, for
  // what only the server can do; empty when there is none.
  std::string certname;
  std::string server;
  int port = 0;
  // The CA server puppet.conf names (ca_server), where the certificate is
  // cleaned; empty: the server's own CA.
  std::string caServer;
  // The host holds a certificate or a request for certname.
  bool enrolled = false;
  // "managed", "opensource", "masterless", or empty.
  std::string mode;
  // The packages (or gems) that need the agent's, which its removal would
  // take with it, as the package tool tells (FindDependents); removed with
  // it only when the user asks for that.
  std::vector<std::string> dependents;

  bool Nothing() const { return package.empty() && files.empty() && !sslDir; }
};

// Reads what is there: the agent detection's result and the installer's
// files at the service's paths and the marker.
Installation FindInstallation(const agentinfo::Agent& agent, const puppet::Paths& paths, const std::string& marker);

// The commands that remove the agent's package (and the dependents found)
// with the host's package tool: apt (Debian, Ubuntu), yum (the Red Hat
// family), rpm (SLES, which installed it with rpm), gem or opkg (Turris
// OS). None without a package. Error, before anything changes, for a
// distribution whose tool the install does not use (a derivative known
// through ID_LIKE): "no package tool is known for this host's distribution
// (ID): nothing was changed".
Result<std::vector<std::string>> PackageRemovalCommands(const Installation& found, const pkgtool::Tool* tool);

// The packages that depend on the agent's, asked of the package tool (a
// query: a dry run lets it run). Error: the tool could not tell.
Result<std::vector<std::string>> FindDependents(const Installation& found, const pkgtool::Tool& tool,
                                                shell::Runner& runner);

// What the removal did: where the SSL directory went (moved aside), and the
// files removed, in order (the package tool's copies of puppet.conf
// included; in a dry run, those it would remove now).
struct Removed {
  std::string movedAside;
  std::vector<std::string> files;
};

// Runs one step: its caption, whether it has anything to do, its work.
using StepRunner = std::function<Error(const std::string& caption, bool skip, const std::function<Error()>& work)>;

// The uninstall's three steps through `step`: the agent's service stopped
// and disabled (not on Turris OS, where it has none), the package removed
// with the provisioner's package tool (waiting for its lock), with
// found.dependents, the SSL directory moved aside to ssl.removed-TIME (mode
// 0700) or, with `purge`, deleted, the installer's files removed, and what
// the package tool kept of puppet.conf (.rpmsave, .dpkg-old, its own
// copies), which holds the enrolment's settings. `removed` gets what went.
// The first failure ends it.
Error RemoveInstallation(const Installation& found, const puppet::Service& service,
                         const provisioner::Provisioner& prov, bool purge, const StepRunner& step, Removed& removed);

// What only the Puppet server can do once the host is gone: one line each.
std::vector<std::string> ServerCommands(const Installation& found);

}  // namespace fenwarde::app
