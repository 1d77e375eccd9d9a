// Turris OS: opkg for the system's packages, the agent as a Ruby gem.
#include <fmt/format.h>

#include "internal/core/shellword.h"
#include "internal/pkgtool/family.h"

namespace fenwarde::pkgtool::detail {
namespace {

const std::string kGemInstall = fmt::format("gem install -v {} --no-document openvox", kAgentVersion);

class Turris final : public Tool {
 public:
  using Tool::Tool;

  std::string_view Name() const override { return "opkg and gem"; }

  Found Query(const Ask& ask) const override {
    Found f{ParseOpkgList(ask(kOpkgQuery).output), Source::Opkg};
    if (f.packages.empty()) f = Found{ParseGemList(ask(kGemQuery).output), Source::Gem};
    return f;
  }

  // No file: gem fetches and checks its own.
  Result<std::optional<PackageFile>> AgentFile(std::string_view) const override {
    return std::optional<PackageFile>();
  }

  std::vector<std::string> Prepare() const override {
    return {"opkg update", "opkg install ruby ruby-stdlib ruby-dev ruby-gems"};
  }

  std::vector<std::string> Install(const std::string&, bool) const override { return {kGemInstall}; }

  // gem installs a version beside the others: the old one goes after the
  // new one is there, so that one agent remains.
  std::vector<std::string> Upgrade(const std::string&, const InstalledPackage& old) const override {
    if (old.name != kAgentGem || !PackageName(old.version)) return {kGemInstall};
    return {kGemInstall, fmt::format("gem uninstall -x -v {} openvox", ShellWord(old.version))};
  }

  Result<std::vector<std::string>> Swap(const std::string&, const InstalledPackage& old) const override {
    return Fail(Error(fmt::format("replacing {} is not supported on Turris OS", old.name)));
  }

  std::vector<std::string> NewConfigSuffixes() const override { return {}; }

  std::vector<std::string> Remove(const InstalledPackage& agent, bool gem,
                                  const std::vector<std::string>& dependents) const override {
    if (gem) {
      // Alone, gem refuses to take a gem others need; with its dependents
      // named, they go together (gem would otherwise stop at the first one
      // another still needs).
      return {std::string("gem uninstall -a -x") + (dependents.empty() ? "" : " -I") +
              RemovalWords(agent, dependents)};
    }
    if (dependents.empty()) return {"opkg remove " + ShellWord(agent.name)};
    return {"opkg remove --force-removal-of-dependent-packages " + ShellWord(agent.name)};
  }

  Result<std::vector<std::string>> Dependents(const InstalledPackage& agent, bool gem, const Ask& ask) const override {
    // Both tools name the direct dependents of one name at a time.
    return Closure(agent.name, [&](const std::vector<std::string>&,
                                   const std::vector<std::string>& fresh) -> Result<std::vector<std::string>> {
      std::vector<std::string> more;
      for (const auto& name : fresh) {
        Answer a = gem ? ask("gem dependency -R " + ShellWord("^" + name + "$"))
                       : ask("opkg whatdepends " + ShellWord(name));
        if (a.err && a.exitCode == 0) return Fail(Unreadable(gem ? "gem" : "opkg", a));
        auto found = gem ? ParseGemReverse(a.output, a.exitCode) : ParseOpkgWhatDepends(a.output, a.exitCode);
        if (!found) return Fail(found.error());
        for (auto& n : *found) {
          if (n != agent.name) more.push_back(std::move(n));
        }
      }
      return more;
    });
  }

  std::vector<std::string> SavedConfigSuffixes() const override { return {}; }

  pkglock::Locks LocksFor(std::string_view commandLine) const override {
    if (pkglock::ToolOf(commandLine) == "opkg") return {{"/var/lock/opkg.lock"}, {}};
    return {};
  }

  CACommands CACertCommands() const override {
    return {"opkg update", "opkg list-installed ca-certificates openssl",
            "opkg install libopenssl openssl-util libopenssl-conf"};
  }
};

}  // namespace

std::shared_ptr<const Tool> NewTurris(const Identity& host, bool installs) {
  return std::make_shared<const Turris>(host, installs);
}

}  // namespace fenwarde::pkgtool::detail
