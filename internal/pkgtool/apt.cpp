// Debian and Ubuntu: dpkg's database, apt's commands.
#include <fmt/format.h>

#include "internal/core/shellword.h"
#include "internal/pkgtool/family.h"

namespace fenwarde::pkgtool::detail {
namespace {

// dpkg's conffile question, which nothing could answer (standard input is
// empty), is answered as its default, and where there is none (a file
// changed on the host that the new package also changes), by keeping the
// host's file: the package's own copy goes beside it as .dpkg-dist, and the
// installer then writes the file whole.
constexpr std::string_view kKeepConfig = "-o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold";

class Apt final : public Tool {
 public:
  using Tool::Tool;

  std::string_view Name() const override { return "apt"; }

  Found Query(const Ask& ask) const override {
    return {ParseDpkgQuery(ask(kDpkgQuery).output), Source::Package};
  }

  Result<std::optional<PackageFile>> AgentFile(std::string_view machine) const override {
    if (!Host().ubuntuCodename) return Fail(Error("UBUNTU_CODENAME env variable not set"));
    auto arch = ArchFor(machine, Host());
    if (!arch) return Fail(arch.error());
    // The code name only selects a row of the table; it never reaches a
    // command line itself.
    std::string path = DebianPackagePath(*Host().ubuntuCodename, arch->deb);
    return std::optional<PackageFile>(PackageFile{path, BaseName(path)});
  }

  std::vector<std::string> Prepare() const override { return {"apt update", "apt install -y iptables"}; }

  std::vector<std::string> Install(const std::string& file, bool configOnHost) const override {
    // dpkg asks about a configuration file of the package that is on the
    // host already ("File on system created by you or by a script").
    if (configOnHost) return {fmt::format("apt install -y {} {}", kKeepConfig, ShellWord(file))};
    return {"apt install -y " + ShellWord(file)};
  }

  std::vector<std::string> Upgrade(const std::string& file, const InstalledPackage&) const override {
    return {fmt::format("apt install -y {} {}", kKeepConfig, ShellWord(file))};
  }

  Result<std::vector<std::string>> Swap(const std::string& file, const InstalledPackage& old) const override {
    // "NAME-" removes it in the same transaction.
    return std::vector<std::string>{
        fmt::format("apt install -y {} {} {}", kKeepConfig, ShellWord(file), ShellWord(old.name + "-"))};
  }

  std::vector<std::string> NewConfigSuffixes() const override { return {".dpkg-dist", ".dpkg-new"}; }

  std::vector<std::string> Remove(const InstalledPackage& agent, bool,
                                  const std::vector<std::string>& dependents) const override {
    return {"apt remove -y" + RemovalWords(agent, dependents)};
  }

  Result<std::vector<std::string>> Dependents(const InstalledPackage& agent, bool, const Ask& ask) const override {
    // apt's own answer: every package the removal would take, whatever
    // the way it depends on the agent (a package the agent provides, too).
    Answer a = ask("apt-get -s remove " + ShellWord(agent.name));
    if (a.err && a.exitCode == 0) return Fail(Unreadable("apt-get", a));
    return ParseAptSimulation(a.output, a.exitCode, agent.name);
  }

  std::vector<std::string> SavedConfigSuffixes() const override { return {".dpkg-old"}; }

  pkglock::Locks LocksFor(std::string_view commandLine) const override {
    std::string tool = pkglock::ToolOf(commandLine);
    // apt-daily's "apt-get update" at first boot holds the lists lock while
    // both dpkg locks are free.
    if (tool == "apt" || tool == "apt-get") {
      return {{"/var/lib/dpkg/lock-frontend", "/var/lib/dpkg/lock", "/var/lib/apt/lists/lock",
               "/var/cache/apt/archives/lock"},
              {}};
    }
    if (tool == "dpkg") return {{"/var/lib/dpkg/lock-frontend", "/var/lib/dpkg/lock"}, {}};
    return {};
  }

  CACommands CACertCommands() const override {
    return {"apt update", "dpkg-query -W ca-certificates openssl", "apt install -y ca-certificates"};
  }
};

}  // namespace

std::shared_ptr<const Tool> NewApt(const Identity& host, bool installs) {
  return std::make_shared<const Apt>(host, installs);
}

}  // namespace fenwarde::pkgtool::detail
