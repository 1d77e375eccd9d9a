// Installs the OpenVox agent on the host, by the distribution named in the
// environment's ID: a package file of a fixed version from the operator's
// repository, installed with the distribution's tool (Debian, Red Hat and
// SLES families), or a Ruby gem (Turris OS). Every command goes through the
// agent service's RunLogged.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fenwarde/settings.h"
#include "internal/core/error.h"
#include "internal/kestova/client.h"
#include "internal/puppet/puppet.h"
#include "internal/system/system.h"

namespace fenwarde::provisioner {

// The agent version, the same for every distribution.
inline constexpr std::string_view agentVersion = "8.28.1";
// The package collection in the repository paths.
inline constexpr std::string_view kCollection = "openvox8";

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
  // The agent package this install replaces (a migration): removed in the
  // same transaction that installs OpenVox's, after OpenVox's package was
  // downloaded and checked, where the tool can ("apt install -y FILE
  // OLD-", "yum swap -y OLD FILE", "zypper --non-interactive install FILE
  // !OLD"); an older openvox-agent is upgraded in place. Empty: nothing is
  // replaced.
  std::string replaces{};
  // The version of an older OpenVox agent that this install upgrades in
  // place ("8.10.0"); empty: none. The package tool upgrades it in one step
  // that asks nothing: apt with dpkg's conffile question answered for
  // puppet.conf (kept as it is, the package's own left as
  // puppet.conf.dpkg-dist: the installer writes its own next), "yum
  // install FILE -y", "rpm -Uvh FILE" on SLES (rpm -ivh refuses an
  // installed package); on Turris OS the gem of the pinned version is
  // installed and then this version's gem removed, so that one agent
  // remains.
  std::string upgradeFrom{};

  // Chooses by ID: "debian"/"ubuntu", "ol"/"rhel"/"rocky"/"centos", "sles",
  // "turrisos"; any other gives "unknown distribution". A family's failure
  // comes back as "failed to install puppet: <its error>".
  Error ProvisionPuppet() const;

  // One per family, used by ProvisionPuppet; each returns its first
  // failure unchanged. The package families fail before running anything on
  // a machine without an agent package ("no OpenVox agent package for M on
  // ID", as the compatibility check says).
  Error provisionForDebian() const;
  Error provisionForRedHat() const;
  Error provisionForSuse() const;
  Error provisionForTurris() const;

  // Waits while the package manager's lock is held (see pkglock), then
  // runs the command with RunLogged. Looking and then running leaves a
  // window in which another process may take the lock: when the command
  // fails while the lock is held, it waits again and runs the command once
  // more, whose result is final.
  Error runPackageCommand(const std::string& command) const;
  Error waitForPackageLock(const std::string& tool) const;
};

// Repository paths of the agent package, by family, release and the
// architecture names of system::PackageArchFor ("amd64"/"arm64" for Debian,
// "x86_64"/"aarch64" for RPM).
std::string DebianPackagePath(std::string_view codename, std::string_view debArch);
std::string RedHatPackagePath(std::string_view major, std::string_view rpmArch);
std::string SusePackagePath(std::string_view major, std::string_view rpmArch);

// The major releases whose packages a release build pins (the program
// itself asks for whatever major the host has).
inline constexpr std::string_view kRedHatMajors[] = {"7", "8", "9", "10"};
inline constexpr std::string_view kSuseMajors[] = {"12", "15", "16"};

// Every package path of the table, for pinning: each Ubuntu release of the
// table, and the Red Hat and SLES majors above, for x86_64 and aarch64.
std::vector<std::string> AgentPackagePaths();

// The release part of the Debian package version for an Ubuntu code name:
// "ubuntu22.04" for jammy, "ubuntu24.04" for noble, "ubuntu26.04" for
// resolute, "" for any other.
std::string UbuntuReleasePart(std::string_view codename);

// The major release (VERSION_ID up to its first "."), refused unless it is
// digits or empty, since it becomes part of a file name and a command line.
// Error: invalid VERSION_ID "V": the major release must be a number
Result<std::string> MajorRelease();

}  // namespace fenwarde::provisioner
