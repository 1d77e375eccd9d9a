// SLES: rpm's database; the agent's package file installed with rpm itself,
// the host's packages with zypper.
#include <fmt/format.h>

#include "internal/core/shellword.h"
#include "internal/pkgtool/family.h"

namespace fenwarde::pkgtool::detail {
namespace {

// The packages OpenVox's package obsoletes ("Obsoletes: puppet-agent < 9"),
// which rpm removes in the transaction that installs it, and the older
// OpenVox it upgrades.
bool obsoletedByOpenVox(const InstalledPackage& old) {
  if (old.name == kAgentPackage) return true;
  if (old.name != "puppet-agent") return false;
  std::string_view v = old.upstream;
  std::size_t digits = v.find_first_not_of("0123456789");
  std::string_view major = v.substr(0, digits);
  return !major.empty() && major.size() <= 2 && std::stoi(std::string(major)) < 9;
}

class Zypper final : public Tool {
 public:
  using Tool::Tool;

  std::string_view Name() const override { return "zypper and rpm"; }

  Found Query(const Ask& ask) const override { return {ParseRpmQuery(ask(kRpmQuery).output), Source::Package}; }

  Result<std::optional<PackageFile>> AgentFile(std::string_view machine) const override {
    return RpmAgentFile(machine, Host(), SusePackagePath);
  }

  std::vector<std::string> Prepare() const override { return {"zypper install -y iptables"}; }

  std::vector<std::string> Install(const std::string& file, bool) const override {
    return {"rpm -ivh " + ShellWord(file)};
  }

  // rpm -i refuses an installed package; -U replaces it.
  std::vector<std::string> Upgrade(const std::string& file, const InstalledPackage&) const override {
    return {"rpm -Uvh " + ShellWord(file)};
  }

  Result<std::vector<std::string>> Swap(const std::string& file, const InstalledPackage& old) const override {
    // rpm itself, one transaction: it applies the package's Obsoletes, and
    // a signature whose key the host lacks is only a warning to it (the
    // file's SHA-256 was checked against the pin). zypper would abort on
    // that signature for a file named on its command line.
    if (obsoletedByOpenVox(old)) return std::vector<std::string>{"rpm -Uvh " + ShellWord(file)};
    // A package OpenVox's does not obsolete: rpm would leave it installed
    // beside it. zypper removes it in the same transaction ("!NAME"); it is
    // told not to stop at the file's signature, and to read no repository
    // anew, so that the only thing whose signature goes unchecked is that
    // file.
    return std::vector<std::string>{fmt::format("zypper --non-interactive --no-gpg-checks --no-refresh install {} {}",
                                                ShellWord(file), ShellWord("!" + old.name))};
  }

  std::vector<std::string> NewConfigSuffixes() const override { return {".rpmnew"}; }

  std::vector<std::string> Remove(const InstalledPackage& agent, bool,
                                  const std::vector<std::string>& dependents) const override {
    // The install put it there with rpm itself; rpm removes exactly the
    // packages named.
    return {"rpm -e" + RemovalWords(agent, dependents)};
  }

  Result<std::vector<std::string>> Dependents(const InstalledPackage& agent, bool, const Ask& ask) const override {
    // rpm's test of the removal names the packages that need the ones in
    // it: asked again with those in it, until it names no more.
    return Closure(agent.name, [&](const std::vector<std::string>& all,
                                   const std::vector<std::string>&) -> Result<std::vector<std::string>> {
      Answer a = ask("env LC_ALL=C rpm -e --test" + Words(all));
      if (a.err && a.exitCode == 0) return Fail(Unreadable("rpm", a));
      return ParseRpmEraseTest(a.output, a.exitCode);
    });
  }

  std::vector<std::string> SavedConfigSuffixes() const override { return {".rpmsave"}; }

  pkglock::Locks LocksFor(std::string_view commandLine) const override {
    std::string tool = pkglock::ToolOf(commandLine);
    // zypper holds its pid file for the whole command, rpm's lock while it
    // changes the database; an rpm of ours waits for either.
    if (tool == "zypper" || tool == "rpm") return {{"/var/lib/rpm/.rpm.lock"}, {"/run/zypp.pid"}};
    return {};
  }

  CACommands CACertCommands() const override {
    return {"zypper refresh", "rpm -q ca-certificates openssl ca-certificates-cacert ca-certificates-mozilla",
            "zypper install -y ca-certificates openssl ca-certificates-cacert ca-certificates-mozilla"};
  }
};

}  // namespace

std::shared_ptr<const Tool> NewZypper(const Identity& host, bool installs) {
  return std::make_shared<const Zypper>(host, installs);
}

}  // namespace fenwarde::pkgtool::detail
