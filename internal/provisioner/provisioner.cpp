/*
 * Puts the pinned agent on the host by running a package tool's commands through the service.
 * ProvisionPuppet stops early when the agent already there can stay; otherwise provision prepares
 * the tool, fetches the package file if there is one, picks upgrade, swap or install commands,
 * runs them and clears the leftover puppet.conf copies. Every package command goes through
 * runPackageCommand, which waits for the package lock first. The first error ends the sequence,
 * and the steps done before it are not undone.
 */
#include "internal/provisioner/provisioner.h"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/agentinfo/agentinfo.h"
#include "internal/core/dryrun.h"
#include "internal/core/file.h"
#include "internal/core/env.h"
#include "internal/core/text.h"
#include "internal/interrupt/interrupt.h"
#include "internal/logger/logger.h"
#include "internal/pkglock/pkglock.h"
#include "internal/puppet/shellword.h"
#include "internal/result/result.h"
#include "internal/system/system.h"

namespace fenwarde::provisioner {
namespace {

using puppet::ShellWord;

// Holds for the system package and the gem alike: KeptAgent keeps nothing else, and provision
// upgrades nothing else.
bool isOpenVox(const pkgtool::InstalledPackage& p) {
  return p.name == pkgtool::kAgentPackage || p.name == pkgtool::kAgentGem;
}

}  // namespace

// Takes whole seconds, so "90" gives 90000 ms and "0" means no waiting. An empty value, a sign, a
// unit or more than six characters gives the fallback; the length cap also keeps std::stol within
// range, at 999999 at most.
std::chrono::milliseconds LockWaitLimit(std::chrono::milliseconds fallback) {
  std::string v = env::Get("FENWARDE_LOCK_WAIT");
  if (v.empty() || v.size() > 6 || v.find_first_not_of("0123456789") != std::string::npos) return fallback;
  return std::chrono::seconds(std::stol(v));
}

// Uses the largest unit that divides the time exactly: 120000 gives "2 min", 90000 gives "90 s"
// and 1500 gives "1500 ms".
std::string WaitText(std::chrono::milliseconds d) {
  if (d.count() % 60000 == 0) return std::to_string(d.count() / 60000) + " min";
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

// A tool set on the object wins over the one chosen from the host's identity. The result can be
// null, which callers check.
std::shared_ptr<const pkgtool::Tool> Provisioner::Tool() const {
  return tool ? tool : pkgtool::Choose(pkgtool::EnvironmentIdentity());
}

// Runs the command at most twice. The second run happens only if a lock holder is found right
// after the failure; with the lock free, the failure is taken as the command's own and returned.
Error Provisioner::runPackageCommand(const std::string& command) const {
  auto t = Tool();
  const pkglock::Locks locks = t ? t->LocksFor(command) : pkglock::Locks{};
  const std::string tool = pkglock::ToolOf(command);
  if (Error e = waitForPackageLock(locks, tool)) return e;
  Error err = service->RunLogged(command);
  // Stopped by a signal: not run again.
  if (!err || interrupt::Err()) return err;
  // Say, apt-daily started between the look at the lock and the command.
  auto holder = pkglock::FindHolder(locks, seams.lockRoot);
  if (!holder) return err;
  logger::Info("the package command failed while the package lock was held: running it again once the lock is free",
               {{"command", command}, {"error", err}, {"lock", holder->lock}, {"holder", holder->name},
                {"pid", holder->pid}});
  if (Error e = waitForPackageLock(locks, tool)) return e;
  return service->RunLogged(command);
}

Error Provisioner::waitForPackageLock(const pkglock::Locks& locks, const std::string& tool) const {
  // A dry run shows the lock's state with the command; it never waits.
  if (dryrun::Active() || locks.empty()) return {};
  auto holder = pkglock::FindHolder(locks, seams.lockRoot);
  if (!holder) return {};
  auto sleep = [&](std::chrono::milliseconds d) {
    if (seams.sleep) {
      seams.sleep(d);
    } else {
      (void)interrupt::SleepFor(d);
    }
  };
  auto note = [&](const std::string& text) {
    if (onLockWait) onLockWait(text);
  };
  // Adds up the sleeps asked for, not clock time, so a test's sleep that returns at once still
  // reaches the limit.
  std::chrono::milliseconds waited{0};
  std::string shown;
  for (;;) {
    if (holder->Text() != shown) {
      // A first holder, or the lock passed to another process.
      shown = holder->Text();
      logger::Info("waiting for the package lock", {{"lock", holder->lock}, {"holder", holder->name},
                                                    {"pid", holder->pid}, {"tool", tool}});
      note("waiting for " + shown + " to release the package lock");
      // The holder's text can contain shell syntax, such as the parentheses in "name (pid 812)",
      // hence the quoting. A failed echo does not stop the wait.
      if (!service->opensource) {
        (void)service->RunLogged("echo Waiting for " + ShellWord(shown) + " to release the package lock");
      }
    }
    // Tested before sleeping, so a limit of zero fails at once if the lock is held. It also comes
    // after a fresh look at the lock, so a release during the last sleep still counts as success.
    if (waited >= seams.lockWaitLimit) {
      note("");
      return Error(fmt::format("the package lock {} is still held by {} after {}", holder->lock, shown,
                               WaitText(seams.lockWaitLimit)));
    }
    // The last sleep is cut to what is left: a poll of 2 s and a limit of 5 s sleep 2, 2 and 1 s.
    auto step = std::min(seams.lockPoll, seams.lockWaitLimit - waited);
    sleep(step);
    waited += step;
    if (Error stopping = interrupt::Err()) {
      note("");
      return stopping;
    }
    holder = pkglock::FindHolder(locks, seams.lockRoot);
    if (!holder) {
      note("");
      logger::Info("the package lock is free", {{"tool", tool}, {"waited", WaitText(waited)}});
      return {};
    }
  }
}

// Returns the reason for keeping the agent, or nothing when the installation must go on: for a
// package that is not whole, one that is not OpenVox, or one older than the pinned version.
std::optional<std::string> KeptAgent(const pkgtool::InstalledPackage& installed) {
  if (!installed.Whole() || !isOpenVox(installed)) return std::nullopt;
  int cmp = agentinfo::CompareVersions(installed.upstream, agentVersion);
  if (cmp > 0) {
    // The pinned package over it would be a downgrade, which the package
    // tools refuse (apt with -y, rpm), or a second version beside it (gem).
    return fmt::format("OpenVox agent {} is newer than the pinned {}: kept, nothing installed", installed.version,
                       agentVersion);
  }
  if (cmp < 0) return std::nullopt;
  return fmt::format("OpenVox agent {} is installed already ({} {} {}): kept, nothing downloaded or installed",
                     installed.upstream, installed.name == pkgtool::kAgentGem ? "gem" : "package", installed.name,
                     installed.version);
}

std::optional<std::string> Provisioner::Kept() const {
  if (!installed) return std::nullopt;
  return KeptAgent(*installed);
}

Error Provisioner::ProvisionPuppet() const {
  auto t = Tool();
  if (!t || !t->Installs()) return Error("unknown distribution");
  // The agent the host has already: nothing to download, no command (the
  // tools would refuse to install it again, or do nothing).
  if (Kept()) return Error();
  Error err = provision(*t);
  if (err) return Error("failed to install puppet: " + err.Message(), err);
  return Error();
}

// Both machine names must be known to PackageArchFor, since its result is dereferenced unchecked.
// A new codename has to be added to the list here.
std::vector<std::string> AgentPackagePaths() {
  std::vector<std::string> out;
  for (std::string_view machine : {"x86_64", "aarch64"}) {
    pkgtool::PackageArch arch = *pkgtool::PackageArchFor(machine);
    for (std::string_view codename : {"jammy", "noble", "resolute"}) out.push_back(DebianPackagePath(codename, arch.deb));
    for (std::string_view major : kRedHatMajors) out.push_back(RedHatPackagePath(major, arch.rpm));
    for (std::string_view major : kSuseMajors) out.push_back(SusePackagePath(major, arch.rpm));
  }
  return out;
}

Error Provisioner::provision(const pkgtool::Tool& t) const {
  auto file = t.AgentFile(seams.machine());
  if (!file) return file.error();
  for (const auto& command : t.Prepare()) {
    if (Error e = runPackageCommand(command)) return e;
  }
  // Stays empty when the tool has no package file, and is passed on that way to the command
  // builders.
  std::string local;
  if (*file) {
    local = seams.downloadDir + "/" + (*file)->name;
    if (Error e = service->DownloadAgent(local, seams.repositoryBaseURL + (*file)->repositoryPath)) return e;
  } else {
    // gem checks its own packages: there is no digest of ours.
    result::Update([](result::RunResult& r) {
      r.agentPackage = fmt::format("openvox-{}.gem", agentVersion);
      r.agentSHA256.reset();
    });
  }
  // Whether this file exists is settled before the install commands run, because they may create
  // it themselves.
  const std::string& conf = service->seams.paths.puppetConf;
  // The package's own puppet.conf goes beside one that is there already.
  const bool confOnHost = PathExists(conf);
  std::vector<std::string> commands;
  const bool upgrade = installed && isOpenVox(*installed);
  // An installed package that is not OpenVox is swapped only if replace is set; without it, the
  // plain install commands are used.
  if (upgrade) {
    commands = t.Upgrade(local, *installed);
  } else if (installed && replace) {
    auto swap = t.Swap(local, *installed);
    if (!swap) return swap.error();
    commands = *swap;
  } else {
    commands = t.Install(local, confOnHost);
  }
  for (std::size_t i = 0; i < commands.size(); ++i) {
    Error e = runPackageCommand(commands[i]);
    if (!e) continue;
    // After an upgrade's first command the pinned version is in; the
    // commands after it remove the old one (gem keeps versions side by
    // side).
    if (upgrade && i > 0) {
      return Error(fmt::format("OpenVox agent {} is installed, but the {} of OpenVox agent {} could not be removed "
                               "({}): {} removes it",
                               agentVersion, installed->name == pkgtool::kAgentGem ? "gem" : "package",
                               installed->upstream, e.Message(), commands[i]),
                   e);
    }
    return e;
  }
  const std::vector<std::string> suffixes = t.NewConfigSuffixes();
  if (service->seams.plan && confOnHost && !suffixes.empty()) {
    std::string copies;
    // Joins the paths as a sentence: three suffixes give "A, B or C", two give "A or B".
    for (std::size_t i = 0; i < suffixes.size(); ++i) {
      copies += (i == 0 ? "" : i + 1 == suffixes.size() ? " or " : ", ") + conf + suffixes[i];
    }
    service->seams.plan->Note("removes " + copies +
                              ", the package's own puppet.conf, if its tool leaves one (the installer's is written)");
  }
  // Reached only after all commands have succeeded, so a failed one leaves any copies in place.
  auto removed = RemoveConfigCopies(suffixes);
  if (!removed) return removed.error();
  if (!service->seams.plan && onNote) {
    for (const auto& path : *removed) {
      onNote("removed " + path + ", the package's own puppet.conf (the installer's is written)");
    }
  }
  return Error();
}

Result<std::vector<std::string>> Provisioner::RemoveConfigCopies(const std::vector<std::string>& suffixes) const {
  std::vector<std::string> removed;
  for (const auto& suffix : suffixes) {
    const std::string path = service->seams.paths.puppetConf + suffix;
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link counts even if its target is gone, and
    // unlink removes the link, not the target.
    if (::lstat(path.c_str(), &st) != 0) continue;
    // The plan is asked first: with one the removal is handed to it, while a dry run without a
    // plan is refused with an error.
    if (service->seams.plan) {
      service->seams.plan->Remove(path);
    } else if (dryrun::Active()) {
      return Fail(dryrun::Refusal("remove " + path));
    } else {
      // A copy that vanished since the lstat counts as removed. Any other failure returns at once,
      // with earlier copies already gone.
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(PathError("remove", path, errno));
      logger::Info("removed the package tool's copy of puppet.conf", {{"path", path}});
    }
    removed.push_back(path);
  }
  return removed;
}

}  // namespace fenwarde::provisioner
