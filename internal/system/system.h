// Host compatibility: the operating-system identity loaded from
// /etc/os-release into the process environment, the root-user and
// supported-distribution checks, and the program search path.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/core/error.h"
#include "internal/core/writer.h"
#include "internal/pkgtool/pkgtool.h"
#include "internal/shell/shell.h"
#include "internal/system/passwd.h"

namespace fenwarde::system {

// Returned (wrapped) by RequireRootUser; test with err.Is(ErrNotRoot).
extern const fenwarde::Error ErrNotRoot;

inline constexpr std::string_view kOSReleasePath = "/etc/os-release";
// The search path set at the end of a successful check. The agent's
// commands (puppet, facter, hiera) come first, so that the agent that runs
// is the one installed under /opt/puppetlabs and never a distribution's own
// puppet; the agent's program directory, which also holds its own ruby, gem,
// openssl and curl, comes last, so that it shadows none of the system's.
inline constexpr std::string_view kSystemPath =
    "/opt/puppetlabs/bin:/sbin:/usr/sbin:/bin:/usr/bin:/opt/puppetlabs/puppet/bin";

// Loads the os-release file into the environment. A variable that already
// exists (even empty) keeps its value. Nothing is set when the file cannot
// be read or parsed: "could not load /etc/os-release: <cause>".
fenwarde::Error LoadOSReleaseEnv();
fenwarde::Error LoadOSReleaseEnv(const std::string& path);

// The user database entry for a user ID: the user name, nothing when the
// database has no entry, or the error of the lookup.
using PasswdLookup = std::function<fenwarde::Result<std::optional<std::string>>(unsigned uid)>;

// The real lookup: the password file (kPasswdPath), read by the program
// itself (FindUserName), so that no name-service module of the host is
// needed. A missing file has no entry; a file that cannot be read is an
// error "user: lookup userid N: <cause>".
fenwarde::Result<std::optional<std::string>> LookupUserName(unsigned uid);
fenwarde::Result<std::optional<std::string>> LookupUserNameIn(const std::string& passwdPath, unsigned uid);

// The current user's name: the database entry for the real user ID, else
// USER when both USER and HOME are set and non-empty.
fenwarde::Result<std::string> CurrentUserName(const PasswdLookup& lookup = LookupUserName);

// Success when the current user is named "root"; otherwise ErrNotRoot
// wrapped as `..., current user is "name"`.
fenwarde::Error RequireRootUser();
fenwarde::Error RequireRootUser(const std::function<fenwarde::Result<std::string>()>& currentUser);

// Success when the environment has `name` (an empty value counts).
fenwarde::Error requireEnv(std::string_view name);

// VERSION_ID up to its first "."; "" when unset or empty.
std::string GetMajorRelease();

// The CA-certificate commands of a supported distribution.
struct CACertCommandLines {
  std::string refreshCommand;
  std::string checkCommand;
  std::string installCommand;
};

// What IsSupportedOS returns: the runner it was given and the commands of
// the distribution's row. The commands are not run by the check.
struct caCertCommands {
  shell::Runner* runner = nullptr;
  std::string refreshCommand;
  std::string checkCommand;
  std::string installCommand;
};

// The CA-certificate commands of the package tool of the environment's ID
// (exact, case-sensitive: a distribution the install supports), or
// "unknown distribution".
fenwarde::Result<CACertCommandLines> getCommandsForInstallingCACertificates();

// "failed determining the os distribution: unknown distribution" for an ID
// outside the table.
fenwarde::Result<caCertCommands> IsSupportedOS(shell::Runner& runner);

// The host's machine as uname reports it: "x86_64", "aarch64", "armv7l", ...
std::string Machine();

// The architecture names in the agent's package files for a machine (the
// package tools' knowledge): x86_64 -> "amd64" (Debian) and "x86_64" (RPM),
// aarch64 -> "arm64" and "aarch64". Nothing for a machine without an agent
// package.
using pkgtool::PackageArch;
using pkgtool::PackageArchFor;

// Success unless the environment's ID is a family that installs an agent
// package (every supported one but Turris OS, which installs a gem) and the
// machine has none: "no OpenVox agent package for armv7l on ubuntu".
fenwarde::Error RequireAgentPackage(std::string_view machine);

// The seams of compatibilityCheck; the defaults are the real host.
struct CheckHooks {
  std::string osReleasePath = std::string(kOSReleasePath);
  std::function<std::string()> machine = Machine;
  std::function<fenwarde::Result<std::string>()> currentUser = [] { return CurrentUserName(); };
  std::function<fenwarde::Error()> checkDiskSize;  // empty: disk::CheckDiskSize
  Writer* out = nullptr;                           // the red disk line; null: standard output
};

// The host check, in order: os-release loaded, root user, NAME and VERSION
// present, supported distribution with an agent package for the machine,
// free disk space; then PATH is set to
// kSystemPath. The first failure ends it.
fenwarde::Error compatibilityCheck(shell::Runner& runner);
fenwarde::Error compatibilityCheck(shell::Runner& runner, const CheckHooks& hooks);

}  // namespace fenwarde::system
