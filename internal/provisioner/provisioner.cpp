#include "internal/provisioner/provisioner.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/core/dryrun.h"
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

// Download to `localFile` from the repository path, then install it with
// `installFormat` (one "{}" for the file).
Error downloadAndInstall(const Provisioner& p, const std::string& localFile, const std::string& path,
                         std::string_view installFormat) {
  if (Error e = p.service->DownloadAgent(localFile, p.seams.repositoryBaseURL + path)) return e;
  return p.runPackageCommand(fmt::format(fmt::runtime(installFormat), ShellWord(localFile)));
}

// The package architecture names of the host's machine.
Result<system::PackageArch> packageArch(const Provisioner& p) {
  std::string machine = p.seams.machine();
  if (auto arch = system::PackageArchFor(machine)) return *arch;
  return Fail(system::RequireAgentPackage(machine));
}

}  // namespace

std::string UbuntuReleasePart(std::string_view codename) {
  if (codename == "jammy") return "ubuntu22.04";
  if (codename == "noble") return "ubuntu24.04";
  if (codename == "resolute") return "ubuntu26.04";
  return "";
}

Result<std::string> MajorRelease() {
  std::string major = system::GetMajorRelease();
  for (char c : major) {
    if (c < '0' || c > '9') {
      return Fail(Error("invalid VERSION_ID " + text::Quote(env::Get("VERSION_ID")) +
                        ": the major release must be a number"));
    }
  }
  return major;
}

std::chrono::milliseconds LockWaitLimit(std::chrono::milliseconds fallback) {
  std::string v = env::Get("FENWARDE_LOCK_WAIT");
  if (v.empty() || v.size() > 6 || v.find_first_not_of("0123456789") != std::string::npos) return fallback;
  return std::chrono::seconds(std::stol(v));
}

std::string WaitText(std::chrono::milliseconds d) {
  if (d.count() % 60000 == 0) return std::to_string(d.count() / 60000) + " min";
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

Error Provisioner::runPackageCommand(const std::string& command) const {
  std::string tool = pkglock::ToolOf(command);
  if (Error e = waitForPackageLock(tool)) return e;
  Error err = service->RunLogged(command);
  // Stopped by a signal: not run again.
  if (!err || interrupt::Err()) return err;
  // Say, apt-daily started between the look at the lock and the command.
  auto holder = pkglock::FindHolder(tool, seams.lockRoot);
  if (!holder) return err;
  logger::Info("the package command failed while the package lock was held: running it again once the lock is free",
               {{"command", command}, {"error", err}, {"lock", holder->lock}, {"holder", holder->name},
                {"pid", holder->pid}});
  if (Error e = waitForPackageLock(tool)) return e;
  return service->RunLogged(command);
}

Error Provisioner::waitForPackageLock(const std::string& tool) const {
  // A dry run shows the lock's state with the command; it never waits.
  if (dryrun::Active()) return {};
  auto holder = pkglock::FindHolder(tool, seams.lockRoot);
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
  std::chrono::milliseconds waited{0};
  std::string shown;
  for (;;) {
    if (holder->Text() != shown) {
      // A first holder, or the lock passed to another process.
      shown = holder->Text();
      logger::Info("waiting for the package lock", {{"lock", holder->lock}, {"holder", holder->name},
                                                    {"pid", holder->pid}, {"tool", tool}});
      note("waiting for " + shown + " to release the package lock");
      if (!service->opensource) {
        (void)service->RunLogged("echo Waiting for " + ShellWord(shown) + " to release the package lock");
      }
    }
    if (waited >= seams.lockWaitLimit) {
      note("");
      return Error(fmt::format("the package lock {} is still held by {} after {}", holder->lock, shown,
                               WaitText(seams.lockWaitLimit)));
    }
    auto step = std::min(seams.lockPoll, seams.lockWaitLimit - waited);
    sleep(step);
    waited += step;
    if (Error stopping = interrupt::Err()) {
      note("");
      return stopping;
    }
    holder = pkglock::FindHolder(tool, seams.lockRoot);
    if (!holder) {
      note("");
      logger::Info("the package lock is free", {{"tool", tool}, {"waited", WaitText(waited)}});
      return {};
    }
  }
}

Error Provisioner::ProvisionPuppet() const {
  std::string id = env::Get("ID");
  Error err;
  if (id == "debian" || id == "ubuntu") {
    err = provisionForDebian();
  } else if (id == "ol" || id == "rhel" || id == "rocky" || id == "centos") {
    err = provisionForRedHat();
  } else if (id == "sles") {
    err = provisionForSuse();
  } else if (id == "turrisos") {
    err = provisionForTurris();
  } else {
    return Error("unknown distribution");
  }
  if (err) return Error("failed to install puppet: " + err.Message(), err);
  return Error();
}

std::string DebianPackagePath(std::string_view codename, std::string_view debArch) {
  std::string version = fmt::format("{}-1+{}", agentVersion, UbuntuReleasePart(codename));
  std::string name = fmt::format("openvox-agent_{}_{}.deb", version, debArch);
  return fmt::format("/openvox/apt/pool/{}/o/openvox-agent/{}", kCollection, name);
}

std::string RedHatPackagePath(std::string_view major, std::string_view rpmArch) {
  std::string name = fmt::format("openvox-agent-{}-1.el{}.{}.rpm", agentVersion, major, rpmArch);
  return fmt::format("/openvox/yum/{}/el/{}/{}/{}", kCollection, major, rpmArch, name);
}

std::string SusePackagePath(std::string_view major, std::string_view rpmArch) {
  std::string name = fmt::format("openvox-agent-{}-1.sles{}.{}.rpm", agentVersion, major, rpmArch);
  return fmt::format("/openvox/sles/{}/{}/{}/{}", kCollection, major, rpmArch, name);
}

std::vector<std::string> AgentPackagePaths() {
  std::vector<std::string> out;
  for (std::string_view machine : {"x86_64", "aarch64"}) {
    system::PackageArch arch = *system::PackageArchFor(machine);
    for (std::string_view codename : {"jammy", "noble", "resolute"}) out.push_back(DebianPackagePath(codename, arch.deb));
    for (std::string_view major : kRedHatMajors) out.push_back(RedHatPackagePath(major, arch.rpm));
    for (std::string_view major : kSuseMajors) out.push_back(SusePackagePath(major, arch.rpm));
  }
  return out;
}

namespace {
std::string baseName(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }
}  // namespace

Error Provisioner::provisionForDebian() const {
  if (Error e = system::requireEnv("UBUNTU_CODENAME")) return e;
  auto arch = packageArch(*this);
  if (!arch) return arch.error();
  if (Error e = runPackageCommand("apt update")) return e;
  if (Error e = runPackageCommand("apt install -y iptables")) return e;
  // The code name only selects a row of the table; it never reaches a
  // command line itself.
  std::string path = DebianPackagePath(env::Get("UBUNTU_CODENAME"), arch->deb);
  // A package replaced goes in the same transaction: "NAME-" removes it.
  std::string format = "apt install -y {}";
  if (!upgradeFrom.empty()) {
    // puppet.conf is a conffile of the package, and the installer's own
    // differs from what it shipped: dpkg would ask what to do with it, on
    // an empty standard input, and fail. The default (keep it) is taken,
    // and the installer writes its own over it next.
    format = "apt install -y -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold {}";
  } else if (!replaces.empty() && replaces != "openvox-agent") {
    format += " " + ShellWord(replaces) + "-";
  }
  return downloadAndInstall(*this, seams.downloadDir + "/" + baseName(path), path, format);
}

Error Provisioner::provisionForRedHat() const {
  auto major = MajorRelease();
  if (!major) return major.error();
  auto arch = packageArch(*this);
  if (!arch) return arch.error();
  if (Error e = runPackageCommand("yum install -y iptables")) return e;
  std::string path = RedHatPackagePath(*major, arch->rpm);
  // An older openvox-agent: yum (dnf) upgrades it from the newer file.
  std::string format = "yum install {} -y";
  // yum's (and dnf's) swap: the old package out and the file in, one
  // transaction.
  if (upgradeFrom.empty() && !replaces.empty() && replaces != "openvox-agent") format = "yum swap -y " + ShellWord(replaces) + " {}";
  return downloadAndInstall(*this, seams.downloadDir + "/" + baseName(path), path, format);
}

Error Provisioner::provisionForSuse() const {
  auto major = MajorRelease();
  if (!major) return major.error();
  auto arch = packageArch(*this);
  if (!arch) return arch.error();
  if (Error e = runPackageCommand("zypper install -y iptables")) return e;
  std::string path = SusePackagePath(*major, arch->rpm);
  std::string format = "rpm -ivh {}";
  if (!upgradeFrom.empty() || replaces == "openvox-agent") {
    format = "rpm -Uvh {}";  // an older OpenVox, upgraded
  } else if (!replaces.empty()) {
    // zypper removes a package named with "!" in the same transaction.
    format = "zypper --non-interactive install {} " + ShellWord("!" + replaces);
  }
  return downloadAndInstall(*this, seams.downloadDir + "/" + baseName(path), path, format);
}

Error Provisioner::provisionForTurris() const {
  // gem checks its own packages: there is no digest of ours.
  result::Update([](result::RunResult& r) {
    r.agentPackage = fmt::format("openvox-{}.gem", agentVersion);
    r.agentSHA256.reset();
  });
  if (Error e = runPackageCommand("opkg update")) return e;
  if (Error e = runPackageCommand("opkg install ruby ruby-stdlib ruby-dev ruby-gems")) return e;
  if (Error e = service->RunLogged(fmt::format("gem install -v {} --no-document openvox", agentVersion))) return e;
  // gem installs a version beside the others: the older one goes, so that
  // one agent remains.
  if (upgradeFrom.empty() || upgradeFrom == agentVersion) return {};
  const std::string remove = "gem uninstall -v " + ShellWord(upgradeFrom) + " -x openvox";
  if (Error e = service->RunLogged(remove)) {
    return Error(fmt::format("OpenVox agent {} is installed, but the gem of OpenVox agent {} could not be removed "
                             "({}): {} removes it",
                             agentVersion, upgradeFrom, e.Message(), remove),
                 e);
  }
  return {};
}

}  // namespace fenwarde::provisioner
