// The package tool of each distribution family, one object per family:
// what it asks the package database about the agent and how it reads the
// answer, the commands that prepare the host, install, upgrade, swap and
// remove the agent, what a removal would take with it, the locks its
// commands wait for, where the agent's package file is, and the commands of
// the CA certificates. Chosen once from os-release (ID, then ID_LIKE).
//
// The objects only make command lines and read answers: the caller runs
// the commands (with its Runner, the seam that tests replace), so that the
// install, the migration, the uninstall, the dry runs and status all issue
// the same family's lines, and a table test shows each family's.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"
#include "internal/pkglock/pkglock.h"

namespace fenwarde::pkgtool {

// The agent version this installer installs, the same for every family.
inline constexpr std::string_view kAgentVersion = "8.28.1";
// The package collection in the repository paths.
inline constexpr std::string_view kCollection = "openvox8";
// OpenVox's package and gem.
inline constexpr std::string_view kAgentPackage = "openvox-agent";
inline constexpr std::string_view kAgentGem = "openvox";

// The agent packages looked for, in the order they win when several are
// installed: OpenVox's, Puppet's all-in-one (or Debian's and Ubuntu's
// newer own), the distributions' older `puppet`.
inline constexpr std::string_view kAgentPackages[] = {"openvox-agent", "puppet-agent", "puppet"};
// The agent's gems on Turris OS, likewise.
inline constexpr std::string_view kAgentGems[] = {"openvox", "puppet"};

// The queries of the package databases, run quietly (their output is read,
// not shown). On Turris OS opkg's first, then gem's.
inline constexpr std::string_view kDpkgQuery =
    R"(dpkg-query -W -f='${Package}\t${Version}\t${Status}\n' openvox-agent puppet-agent puppet)";
inline constexpr std::string_view kRpmQuery =
    R"(rpm -q --qf '%{NAME}\t%{VERSION}\t%{RELEASE}\n' openvox-agent puppet-agent puppet)";
inline constexpr std::string_view kOpkgQuery = "opkg list-installed";
inline constexpr std::string_view kGemQuery = "gem list --local --exact openvox puppet";

// The host as its os-release file names it.
struct Identity {
  std::string id;
  std::string idLike;     // blank-separated
  std::string versionID;
  std::optional<std::string> ubuntuCodename;  // absent when not set at all
};
// ID, ID_LIKE, VERSION_ID and UBUNTU_CODENAME from the process environment
// (where the host check loads os-release).
Identity EnvironmentIdentity();

// One installed package as its database names it.
struct InstalledPackage {
  std::string name;
  // The full version ("7.23.0-1+deb12u1", "8.28.1-1.el9", "8.28.1").
  std::string version;
  // The upstream part ("7.23.0", "8.28.1"): no epoch, no packaging release.
  std::string upstream;
  // dpkg's state of a package that is there but not installed whole
  // ("half-installed", "unpacked", "half-configured"); empty when it is
  // (rpm, opkg and gem know no other state).
  std::string state{};

  bool Whole() const { return state.empty(); }
  bool operator==(const InstalledPackage&) const = default;
};

// Where the agent packages found are kept.
enum class Source { Package, Opkg, Gem };
struct Found {
  std::vector<InstalledPackage> packages;
  Source source = Source::Package;
};

// One command's answer: its output (standard output and error merged), its
// exit code, and the error of a command that could not run at all.
struct Answer {
  std::string output;
  int exitCode = 0;
  Error err;
};
// Runs a query (it only reads) and gives its answer.
using Ask = std::function<Answer(std::string_view commandLine)>;

// The agent's package file in the operator's repository.
struct PackageFile {
  std::string repositoryPath;  // after the repository's base URL
  std::string name;            // its file name, kept in the download directory
};

// The architecture names in the agent's package files for a machine:
// x86_64 -> "amd64" (Debian) and "x86_64" (RPM), aarch64 -> "arm64" and
// "aarch64". Nothing for a machine without an agent package.
struct PackageArch {
  std::string_view deb;
  std::string_view rpm;
};
std::optional<PackageArch> PackageArchFor(std::string_view machine);

// The commands of the CA certificates: the package index refreshed, the
// packages checked, installed.
struct CACommands {
  std::string refreshCommand;
  std::string checkCommand;
  std::string installCommand;
};

class Tool {
 public:
  explicit Tool(Identity host, bool installs) : host_(std::move(host)), installs_(installs) {}
  virtual ~Tool() = default;
  Tool(const Tool&) = delete;
  Tool& operator=(const Tool&) = delete;

  // The family's tools as people know them: "apt", "yum", "zypper and
  // rpm", "opkg and gem".
  virtual std::string_view Name() const = 0;
  // The install supports this distribution: its ID is exactly one of the
  // family's (not a derivative known only through ID_LIKE, which the
  // detection, status and uninstall's look recognise all the same).
  bool Installs() const { return installs_; }
  const Identity& Host() const { return host_; }

  // ---- The package database
  // The agent packages installed (kAgentPackages, kAgentGems), asked and
  // read. What cannot be asked gives nothing.
  virtual Found Query(const Ask& ask) const = 0;

  // ---- Installing
  // The agent's package file for the machine (uname's "x86_64",
  // "aarch64"), or nothing for a family that installs a gem. Refused before
  // anything runs: "UBUNTU_CODENAME env variable not set", "invalid
  // VERSION_ID ...", "no OpenVox agent package for M on ID".
  virtual Result<std::optional<PackageFile>> AgentFile(std::string_view machine) const = 0;
  // What runs before the agent's package: the package index, iptables (on
  // Turris OS the Ruby packages).
  virtual std::vector<std::string> Prepare() const = 0;
  // A fresh install of the downloaded package file (a local path; none for
  // a gem). `configOnHost`: the agent's puppet.conf is there already (left
  // by the user or an agent removed before), which the package also ships:
  // the tool must not stop at a question about it.
  virtual std::vector<std::string> Install(const std::string& file, bool configOnHost) const = 0;
  // An older OpenVox (`old`), or one its tool left half installed, replaced
  // in place by the file, without a question of the tool's own. The first
  // command puts the pinned version in; any after it remove what is left of
  // the old one (gem installs versions side by side).
  virtual std::vector<std::string> Upgrade(const std::string& file, const InstalledPackage& old) const = 0;
  // Another agent's package `old` replaced by the file in one transaction
  // of the tool's. Refused where the family cannot.
  virtual Result<std::vector<std::string>> Swap(const std::string& file, const InstalledPackage& old) const = 0;
  // What a package command may leave beside a configuration file of the
  // package that was changed on the host: the package's own copy (".rpmnew";
  // ".dpkg-dist", ".dpkg-new"), superseded once the installer writes the
  // file whole.
  virtual std::vector<std::string> NewConfigSuffixes() const = 0;

  // ---- Removing
  // The agent's package (or gem) removed, and with it `dependents` (the
  // packages that need it: named only when the user asked for them to go).
  virtual std::vector<std::string> Remove(const InstalledPackage& agent, bool gem,
                                          const std::vector<std::string>& dependents) const = 0;
  // What removing the agent would take with it: the other installed
  // packages (or gems) that depend on it, directly or through one another,
  // asked the tool's own way. Error: the tool could not tell (its message).
  virtual Result<std::vector<std::string>> Dependents(const InstalledPackage& agent, bool gem,
                                                      const Ask& ask) const = 0;
  // What a removal may leave of a configuration file that was changed on
  // the host: rpm's ".rpmsave"; dpkg's ".dpkg-old" (and the package's own
  // copies, NewConfigSuffixes).
  virtual std::vector<std::string> SavedConfigSuffixes() const = 0;

  // ---- Locks
  // The locks a command of this family waits for (by its first word), for
  // pkglock::FindHolder; none for a command that takes none.
  virtual pkglock::Locks LocksFor(std::string_view commandLine) const = 0;

  // ---- CA certificates
  virtual CACommands CACertCommands() const = 0;

 private:
  Identity host_;
  bool installs_;
};

// The family's tool for the host: by ID, else by each word of ID_LIKE in
// turn. Debian and Ubuntu (and their derivatives) apt; the Red Hat family
// (RHEL, Rocky, CentOS, Oracle Linux; Fedora, AlmaLinux) yum; SLES (SUSE,
// openSUSE) zypper and rpm; Turris OS (OpenWrt) opkg and gem. Installs()
// only for the IDs "debian", "ubuntu", "ol", "rhel", "rocky", "centos",
// "sles" and "turrisos". Null for anything else.
std::shared_ptr<const Tool> Choose(const Identity& host);

// ---- The readers of the tools' answers (table tests, the fuzz target).

// `dpkg-query -W -f='${Package}\t${Version}\t${Status}\n' NAMES`: every
// state but "not-installed" and "config-files" is a package that is there.
std::vector<InstalledPackage> ParseDpkgQuery(std::string_view output);
// `rpm -q --qf '%{NAME}\t%{VERSION}\t%{RELEASE}\n' NAMES`
std::vector<InstalledPackage> ParseRpmQuery(std::string_view output);
// `opkg list-installed`: "name - version" (and " - description").
std::vector<InstalledPackage> ParseOpkgList(std::string_view output);
// `gem list --local --exact NAMES`: "name (1.2.3, 1.0)", "name (default:
// 1.2.3)": the first (highest) version.
std::vector<InstalledPackage> ParseGemList(std::string_view output);

// The packages a simulated removal names besides `agent`.
// `apt-get -s remove NAME`: its "Remv NAME [VERSION]" lines.
Result<std::vector<std::string>> ParseAptSimulation(std::string_view output, int exitCode, std::string_view agent);
// `yum remove --assumeno NAME` (dnf, and yum 3): the packages under
// "Removing dependent packages:" (dnf) or "Removing for dependencies:"
// (yum 3).
Result<std::vector<std::string>> ParseYumSimulation(std::string_view output, int exitCode, std::string_view agent);
// `rpm -e --test NAMES`: the packages of its "X is needed by (installed)
// NAME-VERSION-RELEASE.ARCH" lines (the first level only: rpm names the
// others once those are in the transaction too).
Result<std::vector<std::string>> ParseRpmEraseTest(std::string_view output, int exitCode);
// `gem dependency -R '^NAME$'`: the gems under "Used by".
Result<std::vector<std::string>> ParseGemReverse(std::string_view output, int exitCode);
// `opkg whatdepends NAME`: the packages under "What depends on root set".
Result<std::vector<std::string>> ParseOpkgWhatDepends(std::string_view output, int exitCode);

// The upstream version of a Debian package version: without "EPOCH:" and
// without the last "-REVISION".
std::string DebianUpstream(std::string_view version);

// The major release (VERSION_ID up to its first "."), refused unless it is
// digits or empty, since it becomes part of a file name and a command line.
// Error: invalid VERSION_ID "V": the major release must be a number
Result<std::string> MajorRelease(std::string_view versionID);

// The release part of the Debian package version for an Ubuntu code name:
// "ubuntu22.04" for jammy, "ubuntu24.04" for noble, "ubuntu26.04" for
// resolute, "" for any other.
std::string UbuntuReleasePart(std::string_view codename);

// Repository paths of the agent package, by family, release and the
// architecture names of PackageArchFor.
std::string DebianPackagePath(std::string_view codename, std::string_view debArch);
std::string RedHatPackagePath(std::string_view major, std::string_view rpmArch);
std::string SusePackagePath(std::string_view major, std::string_view rpmArch);

}  // namespace fenwarde::pkgtool
