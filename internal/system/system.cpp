/*
 * Decides whether the host and the user are fit for the program to go on, and supplies the
 * look-ups this needs. compatibilityCheck runs the steps in order and stops at the first error.
 * The process environment is the shared state: the os-release file is loaded into it first, and
 * the later checks for NAME, VERSION and ID read it from there. The user's name comes from the
 * password file, with the environment as a fallback. Paths, look-ups and output can be passed in,
 * and the shorter overloads fill in the usual ones.
 */
#include "internal/system/system.h"
#include "internal/core/file.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "internal/core/env.h"
#include "internal/core/text.h"
#include "internal/disk/disk.h"
#include "internal/logger/logger.h"
#include "internal/prettyfmt/prettyfmt.h"
#include "internal/system/dotenv.h"
#include "internal/system/passwd.h"

namespace fenwarde::system {

const fenwarde::Error ErrNotRoot{"this command needs to be run as the root user"};

fenwarde::Error LoadOSReleaseEnv() { return LoadOSReleaseEnv(std::string(kOSReleasePath)); }

fenwarde::Error LoadOSReleaseEnv(const std::string& path) {
  const std::string context = "could not load " + path;
  auto data = ReadFile(path);
  if (!data) return Error::Wrap(context, data.error());
  auto pairs = ParseDotEnv(*data);
  if (!pairs) return Error::Wrap(context, pairs.error());
  // Only after the whole file has been read: a variable already present,
  // even empty, keeps its value.
  for (const auto& [key, value] : *pairs) {
    if (env::Lookup(key).has_value()) continue;
    // A failure here ends the load but leaves the variables set before it in place.
    if (Error err = env::Set(key, value)) return Error::Wrap(context, err);
  }
  return {};
}

fenwarde::Result<std::optional<std::string>> LookupUserName(unsigned uid) {
  return LookupUserNameIn(std::string(kPasswdPath), uid);
}

fenwarde::Result<std::optional<std::string>> LookupUserNameIn(const std::string& passwdPath, unsigned uid) {
  bool opened = false;
  // A failed read means "no entry" only if the file was not opened and access() then reports
  // ENOENT. Other failures, such as a denied read, become an error, so they are not mistaken for
  // an unknown user.
  auto data = ReadFile(passwdPath, &opened);
  if (!data) {
    // No password file: no entry, as the C library answers.
    if (!opened && ::access(passwdPath.c_str(), F_OK) != 0 && errno == ENOENT) return std::optional<std::string>();
    return Fail(Error("user: lookup userid " + std::to_string(uid) + ": " + data.error().Message()));
  }
  return FindUserName(*data, uid);
}

fenwarde::Result<std::string> CurrentUserName(const PasswdLookup& lookup) {
  // This is the real user ID, not the effective one.
  unsigned uid = static_cast<unsigned>(::getuid());
  auto entry = lookup(uid);
  if (!entry) return Fail(entry.error());
  if (entry->has_value()) return **entry;
  // Used only when the look-up worked but found no entry. HOME must be set too, though only USER
  // is returned.
  std::string user = env::Get("USER"), home = env::Get("HOME");
  if (!user.empty() && !home.empty()) return user;
  return Fail(Error("user: unknown userid " + std::to_string(uid) + " and $USER or $HOME is not set"));
}

fenwarde::Error RequireRootUser() {
  return RequireRootUser([] { return CurrentUserName(); });
}

fenwarde::Error RequireRootUser(const std::function<fenwarde::Result<std::string>()>& currentUser) {
  auto name = currentUser();
  if (!name) return Error::Wrap("could not determine the current user", name.error());
  // The name decides, not the number: if the first entry with ID 0 has another name, that user is
  // refused.
  if (*name == "root") return {};
  return Error(ErrNotRoot.Message() + ", current user is " + text::Quote(*name), ErrNotRoot);
}

fenwarde::Error requireEnv(std::string_view name) {
  // A variable that is set but empty passes.
  if (env::Lookup(name).has_value()) return {};
  return Error(std::string(name) + " env variable not set");
}

std::string GetMajorRelease() {
  std::string v = env::Get("VERSION_ID");
  // "12.4" gives "12"; without a dot find returns npos and the whole string is kept.
  return v.substr(0, v.find('.'));
}

fenwarde::Result<CACertCommandLines> getCommandsForInstallingCACertificates() {
  // The install's own distributions, by the exact ID.
  auto tool = pkgtool::Choose(pkgtool::EnvironmentIdentity());
  if (!tool || !tool->Installs()) return Fail(Error("unknown distribution"));
  pkgtool::CACommands c = tool->CACertCommands();
  return CACertCommandLines{c.refreshCommand, c.checkCommand, c.installCommand};
}

fenwarde::Result<caCertCommands> IsSupportedOS(shell::Runner& runner) {
  auto lines = getCommandsForInstallingCACertificates();
  if (!lines) return Fail(Error::Wrap("failed determining the os distribution", lines.error()));
  // The result keeps a pointer to the runner, so the runner must outlive it.
  return caCertCommands{&runner, std::move(lines->refreshCommand), std::move(lines->checkCommand),
                        std::move(lines->installCommand)};
}

std::string Machine() {
  struct utsname u {};
  // On failure the machine name is empty, not an error.
  if (::uname(&u) != 0) return "";
  return u.machine;
}

fenwarde::Error RequireAgentPackage(std::string_view machine) {
  std::string id = env::Get("ID");
  // The ID turrisos passes on any machine; other systems need an architecture that PackageArchFor
  // knows.
  if (id == "turrisos" || PackageArchFor(machine)) return {};
  return Error(fmt::format("no OpenVox agent package for {} on {}", machine, id));
}

fenwarde::Error compatibilityCheck(shell::Runner& runner) { return compatibilityCheck(runner, CheckHooks{}); }

fenwarde::Error compatibilityCheck(shell::Runner& runner, const CheckHooks& hooks) {
  // Must come first, since the checks below read variables that this sets.
  if (Error err = LoadOSReleaseEnv(hooks.osReleasePath)) return err;
  if (Error err = RequireRootUser(hooks.currentUser)) return err;
  for (std::string_view name : {"NAME", "VERSION"}) {
    if (Error err = requireEnv(name)) return err;
  }
  auto os = IsSupportedOS(runner);
  if (!os) {
    logger::Error("OS not supported", {{"err", os.error()}});
    return os.error();
  }
  if (Error err = RequireAgentPackage(hooks.machine())) {
    logger::Error("OS not supported", {{"err", err}});
    return err;
  }
  // The commands of the row are not run: only the support decision counts.
  Error diskErr = hooks.checkDiskSize ? hooks.checkDiskSize() : disk::CheckDiskSize();
  if (diskErr) {
    std::string line = prettyfmt::Red("check disk size failed: " + diskErr.Message()) + "\n";
    if (hooks.out != nullptr) {
      (void)hooks.out->Write(line);
    } else {
      Print(line);
    }
    return diskErr;
  }
  // Done last, so a failed check leaves PATH as this function found it, unless the os-release file
  // itself supplied a missing one.
  if (Error err = env::Set("PATH", kSystemPath)) {
    logger::Error("failed to set the PATH env, exiting");
    return err;
  }
  return {};
}

}  // namespace fenwarde::system
