// Installs the OpenVox agent on the host with the package tool of its
// distribution (internal/pkgtool): a package file of a fixed version from
// the operator's repository (Debian, Red Hat and SLES families), or a Ruby
// gem (Turris OS). Every command goes through the agent service's
// RunLogged.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenwarde/settings.h"
#include "internal/core/error.h"
#include "internal/kestova/client.h"
#include "internal/pkgtool/pkgtool.h"
#include "internal/puppet/puppet.h"
#include "internal/pkglock/pkglock.h"
#include "internal/system/system.h"

namespace fenwarde::provisioner {

// The agent version, the same for every distribution.
inline constexpr std::string_view agentVersion = pkgtool::kAgentVersion;
// The package collection in the repository paths.
inline constexpr std::string_view kCollection = pkgtool::kCollection;

// What tests change; the defaults are the program's own.
struct Seams {
  // Scheme and host of the package repository; the fixed paths follow.
  std::string repositoryBaseURL = std::string(settings::kRepositoryURL);
  // Where package files are downloaded to, and left.
  std::string downloadDir = "/tmp";
  // The host's machine, which picks the architecture of the package file
  // (system::PackageArchFor).
  std::function<std::string()> machine = system::Machine;
  // Before each package-tool command: how long to wait at most while
  // another process holds the package manager's lock, how often to look,
  // how to sleep (null: a real sleep), and a prefix for the lock paths.
  std::chrono::milliseconds lockWaitLimit{std::chrono::minutes(10)};
  std::chrono::milliseconds lockPoll{std::chrono::seconds(1)};
  std::function<void(std::chrono::milliseconds)> sleep;
  std::string lockRoot;
};

// FENWARDE_LOCK_WAIT (whole seconds) when set to digits, else the default.
std::chrono::milliseconds LockWaitLimit(std::chrono::milliseconds fallback);

// A lock wait as the messages read it: "10 min", "30 s", "250 ms".
std::string WaitText(std::chrono::milliseconds d);

// Told about a wait for the package lock: a note for whatever shows the
// step in progress ("waiting for unattended-upgr (pid 812) to release the
// package lock"), then "" once the wait is over. The flows hand it in, so
// that this layer knows nothing of how steps are shown.
using LockWaitObserver = std::function<void(const std::string& note)>;

// Keeps no state. The service must outlive the provisioner.
struct Provisioner {
  // Absent in the masterless flow; not used by the operations.
  std::shared_ptr<api::KestovaClient> apiClient;
  std::shared_ptr<const puppet::Service> service;
  Seams seams{};
  // Null: nobody is told.
  LockWaitObserver onLockWait{};
  // The host's package tool, chosen once by the flow; null: chosen from the
  // environment's ID when needed.
  std::shared_ptr<const pkgtool::Tool> tool{};
  // The agent package the host has (the agent detection's), if any: an
  // OpenVox at the pinned version or newer, installed whole, is kept (no
  // download, no command); an older OpenVox, or one its tool left half
  // installed, is upgraded in place by the tool's Upgrade, which asks
  // nothing (on Turris OS the pinned gem installed, then the old one
  // removed, so that one agent remains); another agent's is replaced in the
  // transaction that installs OpenVox's when `replace` says so (its
  // service stopped already), after OpenVox's package was downloaded and
  // checked.
  std::optional<pkgtool::InstalledPackage> installed{};
  bool replace = false;
  // Told what the install did besides its commands that a person should
  // know (a copy of puppet.conf that the package tool left, removed); null:
  // it is only logged.
  std::function<void(const std::string& text)> onNote{};

  // The tool: `tool`, else the environment's; null for none.
  std::shared_ptr<const pkgtool::Tool> Tool() const;

  // Why nothing is to be installed over `installed` (KeptAgent); nothing
  // when there is work.
  std::optional<std::string> Kept() const;

  // The supported distributions only ("unknown distribution" otherwise).
  // Nothing happens for an agent that is Kept(). A failure comes back as
  // "failed to install puppet: <its error>". The package families fail
  // before running anything on a machine without an agent package ("no
  // OpenVox agent package for M on ID", as the compatibility check says).
  // After the package command, the package tool's own copies of
  // puppet.conf (.rpmnew, .dpkg-dist, .dpkg-new) go, each told: the
  // installer writes the file whole. An upgrade whose old version could not
  // be removed once the pinned one is in says so, and how to remove it.
  Error ProvisionPuppet() const;

  // Waits while the package manager's lock is held (see pkglock), then
  // runs the command with RunLogged. Looking and then running leaves a
  // window in which another process may take the lock: when the command
  // fails while the lock is held, it waits again and runs the command once
  // more, whose result is final.
  Error runPackageCommand(const std::string& command) const;
  Error waitForPackageLock(const pkglock::Locks& locks, const std::string& tool) const;

  // Removes the package tool's copies of puppet.conf with `suffixes` that
  // are there (recorded in a dry run's plan instead); their paths.
  Result<std::vector<std::string>> RemoveConfigCopies(const std::vector<std::string>& suffixes) const;

 private:
  Error provision(const pkgtool::Tool& t) const;
};

// Why the agent package the host has is kept as it is: an OpenVox agent at
// the pinned version or a newer one, installed whole ("OpenVox agent 8.28.1
// is installed already (package openvox-agent 8.28.1-1.el9): kept, nothing
// downloaded or installed"; "OpenVox agent 8.30.0-1.el9 is newer than the
// pinned 8.28.1: kept, nothing installed"); nothing for any other.
std::optional<std::string> KeptAgent(const pkgtool::InstalledPackage& installed);

// The major releases whose packages a release build pins (the program
// itself asks for whatever major the host has).
inline constexpr std::string_view kRedHatMajors[] = {"7", "8", "9", "10"};
inline constexpr std::string_view kSuseMajors[] = {"12", "15", "16"};

// Every package path of the table, for pinning: each Ubuntu release of the
// table, and the Red Hat and SLES majors above, for x86_64 and aarch64.
std::vector<std::string> AgentPackagePaths();

// The repository paths of the package families (pkgtool's).
using pkgtool::DebianPackagePath;
using pkgtool::RedHatPackagePath;
using pkgtool::SusePackagePath;
using pkgtool::UbuntuReleasePart;

}  // namespace fenwarde::provisioner
