// The Red Hat family: rpm's database, yum's commands (on EL 8 and later
// `yum` is dnf 4; on EL 7 yum 3).
#include <fmt/format.h>

#include "internal/core/shellword.h"
#include "internal/pkgtool/family.h"

namespace fenwarde::pkgtool::detail {

namespace {

class Yum final : public Tool {
 public:
  using Tool::Tool;

  std::string_view Name() const override { return "yum"; }

  Found Query(const Ask& ask) const override { return {ParseRpmQuery(ask(kRpmQuery).output), Source::Package}; }

  Result<std::optional<PackageFile>> AgentFile(std::string_view machine) const override {
    return RpmAgentFile(machine, Host(), RedHatPackagePath);
  }

  std::vector<std::string> Prepare() const override { return {"yum install -y iptables"}; }

  // rpm leaves its own copy of a configuration file that is there already
  // (.rpmnew) and asks nothing.
  std::vector<std::string> Install(const std::string& file, bool) const override {
    return {fmt::format("yum install {} -y", ShellWord(file))};
  }

  // yum (3 and dnf alike) upgrades the installed package from a newer file.
  std::vector<std::string> Upgrade(const std::string& file, const InstalledPackage&) const override {
    return Install(file, true);
  }

  Result<std::vector<std::string>> Swap(const std::string& file, const InstalledPackage& old) const override {
    // The old package out and the file in, one transaction; dnf reads a
    // local file without checking its signature (localpkg_gpgcheck is off),
    // and its SHA-256 was checked against the pin.
    return std::vector<std::string>{fmt::format("yum swap -y {} {}", ShellWord(old.name), ShellWord(file))};
  }

  std::vector<std::string> NewConfigSuffixes() const override { return {".rpmnew"}; }

  std::vector<std::string> Remove(const InstalledPackage& agent, bool,
                                  const std::vector<std::string>& dependents) const override {
    return {"yum remove -y" + noAutoremove() + RemovalWords(agent, dependents)};
  }

  Result<std::vector<std::string>> Dependents(const InstalledPackage& agent, bool, const Ask& ask) const override {
    // The installed packages alone (no repository is read), and the answer
    // always "no": nothing changes. Its headings are read in English.
    Answer a = ask("env LC_ALL=C yum remove --assumeno " + ShellWord("--disablerepo=*") + noAutoremove() + " " +
                   ShellWord(agent.name));
    if (a.err && a.exitCode == 0) return Fail(Unreadable("yum", a));
    return ParseYumSimulation(a.output, a.exitCode, agent.name);
  }

  std::vector<std::string> SavedConfigSuffixes() const override { return {".rpmsave"}; }

  pkglock::Locks LocksFor(std::string_view commandLine) const override {
    std::string tool = pkglock::ToolOf(commandLine);
    if (tool == "yum" || tool == "dnf") {
      // yum 3's pid file; dnf 4's (dnf/lock.py): the rpm database's, and
      // the cache's for its metadata and downloads, each holding the pid of
      // the dnf that holds it; and rpm's own lock.
      return {{"/var/lib/rpm/.rpm.lock"},
              {"/var/run/yum.pid", "/var/lib/dnf/rpmdb_lock.pid", "/var/cache/dnf/metadata_lock.pid",
               "/var/cache/dnf/download_lock.pid"}};
    }
    if (tool == "rpm") return {{"/var/lib/rpm/.rpm.lock"}, {}};
    return {};
  }

  CACommands CACertCommands() const override {
    return {"yum repolist", "rpm -q ca-certificates openssl", "yum install -y ca-certificates openssl"};
  }

 private:
  // dnf (EL 8 and later) also removes what only the removed packages
  // needed unless told not to; yum 3 does not, and knows no such option.
  std::string noAutoremove() const {
    auto major = MajorRelease(Host().versionID);
    if (major && !major->empty() && major->size() <= 2 && std::stoi(*major) <= 7) return "";
    return " --noautoremove";
  }
};

}  // namespace

std::shared_ptr<const Tool> NewYum(const Identity& host, bool installs) {
  return std::make_shared<const Yum>(host, installs);
}

}  // namespace fenwarde::pkgtool::detail
