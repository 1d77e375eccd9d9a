// The chooser, the host's identity, the agent package's names and paths,
// and the readers of the tools' answers.
#include "internal/pkgtool/pkgtool.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "internal/core/env.h"
#include "internal/core/shellword.h"
#include "internal/core/text.h"
#include "internal/pkgtool/family.h"

namespace fenwarde::pkgtool {

namespace detail {

// Trims first, so that an indented table row gives its name and not an empty word: " acme-second
// noarch" gives "acme-second". The result is a view into the caller's text and must not outlive
// it.
std::string_view FirstWord(std::string_view line) {
  line = Trim(line);
  return line.substr(0, line.find_first_of(" \t"));
}

// Decides whether a name read from a tool's output may go back onto a command line. A leading "-"
// is refused because a tool would read the name as an option; "$(reboot)" fails at its "$".
bool PackageName(std::string_view name) {
  if (name.empty() || name.size() > 128 || name.front() == '-') return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    // isalnum is defined for unsigned char values and EOF, hence the lambda's parameter type.
    return std::isalnum(c) != 0 || c == '.' || c == '_' || c == '+' || c == '~' || c == '-';
  });
}

// Puts a blank before each name, so the result can be appended straight to a command and an empty
// list adds nothing.
std::string Words(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += " " + ShellWord(n);
  return out;
}

std::string RemovalWords(const InstalledPackage& agent, const std::vector<std::string>& dependents) {
  std::vector<std::string> names{agent.name};
  names.insert(names.end(), dependents.begin(), dependents.end());
  return Words(names);
}

// Makes one error of a failed answer, led by the tool's name. A command that could not run at all
// has err set and exit code 0, and then err's message is used; otherwise the output speaks for it.
Error Unreadable(std::string_view what, const Answer& answer) {
  if (answer.err && answer.exitCode == 0) return Error(std::string(what) + ": " + answer.err.Message(), answer.err);
  // The tool's own words: its last few lines that say something.
  std::vector<std::string> said;
  for (std::string_view line : Lines(answer.output)) {
    line = Trim(line);
    if (!line.empty()) said.push_back(text::StripControlChars(std::string(line)));
  }
  // Of five such lines the first two go; three or fewer stay as they are.
  if (said.size() > 3) said.erase(said.begin(), said.end() - 3);
  std::string text;
  for (const auto& s : said) text += (text.empty() ? "" : " ") + s;
  // A silent failure still gets a text, such as "exit status 100".
  if (text.empty()) text = fmt::format("exit status {}", answer.exitCode);
  return Error(std::string(what) + ": " + text);
}

// Collects what depends on `first`, round by round. The step gets the names known so far and those
// new since the last round, and may name known ones again. If acme-plugins needs the agent and
// acme-second needs acme-plugins, the rounds find one, then the other, then nothing. An error from
// the step ends the search.
Result<std::vector<std::string>> Closure(
    const std::string& first,
    const std::function<Result<std::vector<std::string>>(const std::vector<std::string>& all,
                                                         const std::vector<std::string>& fresh)>& step) {
  std::vector<std::string> all{first}, fresh{first};
  // Each round adds at least one name; a host has far fewer dependents.
  for (int round = 0; round < 64 && !fresh.empty(); ++round) {
    auto more = step(all, fresh);
    if (!more) return Fail(more.error());
    // Cleared only after the step has read it; from here it gathers the names for the next round.
    fresh.clear();
    for (const auto& name : *more) {
      // Without this, packages that need each other would keep coming back as new and the rounds
      // would not run dry.
      if (std::find(all.begin(), all.end(), name) != all.end()) continue;
      all.push_back(name);
      fresh.push_back(name);
    }
  }
  // Drops the agent itself, which is there from the start, so begin() + 1 is valid even when
  // nothing was found.
  return std::vector<std::string>(all.begin() + 1, all.end());
}

Result<PackageArch> ArchFor(std::string_view machine, const Identity& host) {
  if (auto arch = PackageArchFor(machine)) return *arch;
  return Fail(Error(fmt::format("no OpenVox agent package for {} on {}", machine, host.id)));
}

// Without a "/" find_last_of gives npos, and npos + 1 wraps to 0, so the whole path is the name.
std::string BaseName(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

// The path builder is passed in, with the signature RedHatPackagePath and SusePackagePath share.
// The release is checked before the machine, so a host where both are wrong hears about
// VERSION_ID.
Result<std::optional<PackageFile>> RpmAgentFile(std::string_view machine, const Identity& host,
                                                std::string (*path)(std::string_view major,
                                                                    std::string_view rpmArch)) {
  auto major = MajorRelease(host.versionID);
  if (!major) return Fail(major.error());
  auto arch = ArchFor(machine, host);
  if (!arch) return Fail(arch.error());
  std::string p = path(*major, arch->rpm);
  return std::optional<PackageFile>(PackageFile{p, BaseName(p)});
}

}  // namespace detail

using namespace detail;

// UBUNTU_CODENAME goes through Lookup because a variable that is not set must stay apart from one
// that is set but empty.
Identity EnvironmentIdentity() {
  return Identity{env::Get("ID"), env::Get("ID_LIKE"), env::Get("VERSION_ID"), env::Lookup("UBUNTU_CODENAME")};
}

std::optional<PackageArch> PackageArchFor(std::string_view machine) {
  if (machine == "x86_64") return PackageArch{"amd64", "x86_64"};
  if (machine == "aarch64") return PackageArch{"arm64", "aarch64"};
  return std::nullopt;
}

namespace {

enum class Family { None, Apt, Yum, Zypper, Turris };

// The family of one os-release word, and whether the install supports the
// distribution that is exactly that ID.
Family familyOf(std::string_view w, bool* installs) {
  *installs = false;
  // The comparisons are exact and case-sensitive: "Rocky" is no family's word.
  if (w == "debian" || w == "ubuntu") {
    *installs = true;
    return Family::Apt;
  }
  if (w == "ol" || w == "rhel" || w == "rocky" || w == "centos") {
    *installs = true;
    return Family::Yum;
  }
  // Recognised, but installs stays false: AlmaLinux gets the yum tool without being a supported
  // target.
  if (w == "fedora" || w == "almalinux") return Family::Yum;
  if (w == "sles") {
    *installs = true;
    return Family::Zypper;
  }
  if (w == "suse" || w == "opensuse" || w.starts_with("opensuse-")) return Family::Zypper;
  if (w == "turrisos") {
    *installs = true;
    return Family::Turris;
  }
  if (w == "openwrt") return Family::Turris;
  return Family::None;
}

}  // namespace

// ID_LIKE is read only when ID itself says nothing. For "linuxmint" with "ubuntu debian" the first
// word already gives apt, with installs false; a null result means that no word was known.
std::shared_ptr<const Tool> Choose(const Identity& host) {
  bool installs = false;
  Family f = familyOf(host.id, &installs);
  if (f == Family::None) {
    std::string_view like = host.idLike;
    std::size_t pos = 0;
    while (f == Family::None && pos < like.size()) {
      // Two blanks in a row give an empty word, which is no family, and the search goes on.
      std::size_t end = like.find(' ', pos);
      if (end == std::string_view::npos) end = like.size();
      // familyOf writes through its pointer in every case, so it needs somewhere to write; a
      // derivative's flag is not used.
      bool unused = false;
      f = familyOf(like.substr(pos, end - pos), &unused);
      // After the last word this lies beyond the end, which the loop's condition catches before
      // the next find.
      pos = end + 1;
    }
    installs = false;  // a derivative: known, not installed on
  }
  switch (f) {
    case Family::Apt: return NewApt(host, installs);
    case Family::Yum: return NewYum(host, installs);
    case Family::Zypper: return NewZypper(host, installs);
    case Family::Turris: return NewTurris(host, installs);
    case Family::None: break;
  }
  return nullptr;
}

// Only the part before the first "." is checked and returned: "9.4" gives "9", "9;reboot" is
// refused, and "" and ".5" both give an empty string without an error.
Result<std::string> MajorRelease(std::string_view versionID) {
  std::string major(versionID.substr(0, versionID.find('.')));
  for (char c : major) {
    if (c < '0' || c > '9') {
      return Fail(Error("invalid VERSION_ID " + text::Quote(versionID) + ": the major release must be a number"));
    }
  }
  return major;
}

std::string UbuntuReleasePart(std::string_view codename) {
  if (codename == "jammy") return "ubuntu22.04";
  if (codename == "noble") return "ubuntu24.04";
  if (codename == "resolute") return "ubuntu26.04";
  return "";
}

// For jammy and amd64 the version is "8.28.1-1+ubuntu22.04" and the file
// "openvox-agent_8.28.1-1+ubuntu22.04_amd64.deb".
std::string DebianPackagePath(std::string_view codename, std::string_view debArch) {
  std::string version = fmt::format("{}-1+{}", kAgentVersion, UbuntuReleasePart(codename));
  std::string name = fmt::format("openvox-agent_{}_{}.deb", version, debArch);
  return fmt::format("/openvox/apt/pool/{}/o/openvox-agent/{}", kCollection, name);
}

std::string RedHatPackagePath(std::string_view major, std::string_view rpmArch) {
  std::string name = fmt::format("openvox-agent-{}-1.el{}.{}.rpm", kAgentVersion, major, rpmArch);
  return fmt::format("/openvox/yum/{}/el/{}/{}/{}", kCollection, major, rpmArch, name);
}

// The directory is the bare major release, while the file name carries it as "sles15"; the Red Hat
// path has an "el" directory as well.
std::string SusePackagePath(std::string_view major, std::string_view rpmArch) {
  std::string name = fmt::format("openvox-agent-{}-1.sles{}.{}.rpm", kAgentVersion, major, rpmArch);
  return fmt::format("/openvox/sles/{}/{}/{}/{}", kCollection, major, rpmArch, name);
}

// ---------------------------------------------------------------------------
// The readers.

namespace {

// Empty fields are kept, so the number of fields is the number of tabs plus one. The readers rely
// on this to tell a whole line from a broken one: "puppet\t" has two fields, not three.
std::vector<std::string_view> splitTabs(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t tab = line.find('\t', pos);
    out.push_back(line.substr(pos, tab == std::string_view::npos ? std::string_view::npos : tab - pos));
    if (tab == std::string_view::npos) break;
    pos = tab + 1;
  }
  return out;
}

// The array's length is deduced, so the same search serves the package names and the gem names.
template <std::size_t N>
bool oneOf(std::string_view name, const std::string_view (&names)[N]) {
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// A version as the package databases write them: no blanks, no control
// characters, something there.
bool plausibleVersion(std::string_view v) {
  if (v.empty() || v.size() > 128) return false;
  return std::all_of(v.begin(), v.end(), [](unsigned char c) { return c > ' ' && c < 0x7f; });
}

// Both versions are checked, since a version such as "-1" passes by itself but leaves an empty
// upstream part. Such an entry is dropped without an error.
void add(std::vector<InstalledPackage>& out, std::string_view name, std::string_view version,
         std::string_view upstream, std::string_view state = "") {
  if (!plausibleVersion(version) || !plausibleVersion(upstream)) return;
  for (auto& p : out) {
    if (p.name == name) return;  // the first answer for a name
  }
  out.push_back({std::string(name), std::string(version), std::string(upstream), std::string(state)});
}

// Keeps the order in which the tool named the packages.
void addName(std::vector<std::string>& out, std::string_view name) {
  if (std::find(out.begin(), out.end(), name) == out.end()) out.emplace_back(name);
}

// A name the tool wrote that cannot go onto a command line as it is.
Error strangeName(std::string_view tool, std::string_view name) {
  return Error(fmt::format("{} names a package this program cannot put on a command line: {}", tool,
                           text::Quote(name)));
}

}  // namespace

// Takes the first ":" but the last "-", because an upstream version may hold dashes of its own:
// "1:7.23.0-1+deb12u1" gives "7.23.0", "1.0-rc1-2" gives "1.0-rc1".
std::string DebianUpstream(std::string_view version) {
  if (auto colon = version.find(':'); colon != std::string_view::npos) version.remove_prefix(colon + 1);
  if (auto dash = version.rfind('-'); dash != std::string_view::npos) version = version.substr(0, dash);
  return std::string(version);
}

std::vector<InstalledPackage> ParseDpkgQuery(std::string_view output) {
  std::vector<InstalledPackage> out;
  for (std::string_view line : Lines(output)) {
    auto f = splitTabs(line);
    // Standard error is merged into the output; lines such as "dpkg-query: no packages found
    // matching puppet" have no tabs and fall out here.
    if (f.size() != 3 || !oneOf(f[0], kAgentPackages)) continue;
    // "want flag state": "install ok installed", "hold ok installed",
    // "deinstall reinstreq half-installed", "install ok unpacked".
    std::string_view status = Trim(f[2]);
    std::string_view state = status.substr(status.find_last_of(' ') + 1);
    // An empty state must go before the next step, where empty comes to mean a package that is
    // installed whole.
    if (state.empty() || state == "not-installed" || state == "config-files") continue;
    // Configured; only triggers wait.
    if (state == "installed" || state == "triggers-pending" || state == "triggers-awaited") state = "";
    add(out, f[0], f[1], DebianUpstream(f[1]), state);
  }
  return out;
}

std::vector<InstalledPackage> ParseRpmQuery(std::string_view output) {
  std::vector<InstalledPackage> out;
  for (std::string_view line : Lines(output)) {
    auto f = splitTabs(line);
    if (f.size() != 3 || !oneOf(f[0], kAgentPackages)) continue;
    // Version "7.34.0" and release "1.el9" become "7.34.0-1.el9"; the version alone is the
    // upstream part.
    add(out, f[0], std::string(f[1]) + "-" + std::string(f[2]), f[1]);
  }
  return out;
}

std::vector<InstalledPackage> ParseOpkgList(std::string_view output) {
  std::vector<InstalledPackage> out;
  for (std::string_view line : Lines(output)) {
    // The blanks belong to the separator, so dashes inside a name or a version do not split the
    // line.
    auto sep = line.find(" - ");
    if (sep == std::string_view::npos) continue;
    std::string_view name = line.substr(0, sep), rest = Trim(line.substr(sep + 3));
    // "name - version - description" in some versions of opkg.
    if (auto more = rest.find(" - "); more != std::string_view::npos) rest = rest.substr(0, more);
    if (!oneOf(name, kAgentPackages)) continue;
    add(out, name, rest, DebianUpstream(rest));
  }
  return out;
}

std::vector<InstalledPackage> ParseGemList(std::string_view output) {
  std::vector<InstalledPackage> out;
  for (std::string_view line : Lines(output)) {
    line = Trim(line);
    auto open = line.find(" (");
    // A match for " (" proves that the line is not empty, so back() may be called after it.
    if (open == std::string_view::npos || line.back() != ')') continue;
    std::string_view name = line.substr(0, open);
    if (!oneOf(name, kAgentGems)) continue;
    // The 3 stands for " (" and ")". In "openvox (8.28.1, 8.10.0)" the bracket's blank is at 7 and
    // the size is 24, which leaves the 14 characters between the brackets.
    std::string_view versions = line.substr(open + 2, line.size() - open - 3);
    std::string_view first = versions.substr(0, versions.find(','));
    if (first.starts_with("default: ")) first.remove_prefix(9);
    // "8.28.1 ruby" on some platforms: the version comes first.
    first = Trim(first.substr(0, first.find(' ')));
    // A gem version has no packaging release, so it serves as its own upstream part.
    add(out, name, first, first);
  }
  return out;
}

// A nonzero exit is a failure here, unlike with yum and rpm. The agent has a "Remv" line of its
// own, which is passed over.
Result<std::vector<std::string>> ParseAptSimulation(std::string_view output, int exitCode, std::string_view agent) {
  if (exitCode != 0) return Fail(Unreadable("apt-get", Answer{std::string(output), exitCode, {}}));
  std::vector<std::string> out;
  for (std::string_view line : Lines(output)) {
    if (!line.starts_with("Remv ")) continue;
    std::string_view name = FirstWord(line.substr(5));
    // "libfoo:i386" on a host with a foreign architecture.
    name = name.substr(0, name.find(':'));
    if (name == agent) continue;
    if (!PackageName(name)) return Fail(strangeName("apt-get", name));
    addName(out, name);
  }
  return out;
}

// The exit code decides nothing, since --assumeno ends with 1 even when the list is good. An
// answer counts as read once a "Removing:" heading or the words for an empty removal were seen.
Result<std::vector<std::string>> ParseYumSimulation(std::string_view output, int exitCode, std::string_view agent) {
  std::vector<std::string> out;
  bool removing = false, inDependents = false, nothing = false;
  for (std::string_view raw : Lines(output)) {
    std::string_view line = raw;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // An empty line counts as a heading too, so the blank line before "Transaction Summary" closes
    // the list of dependents.
    if (!line.starts_with(" ")) {
      std::string_view heading = Trim(line);
      if (heading == "Removing:") removing = true;
      // dnf's words, yum 3's, and what dnf takes away unasked.
      inDependents = heading == "Removing dependent packages:" || heading == "Removing for dependencies:" ||
                     heading == "Removing unused dependencies:";
      if (heading.starts_with("No packages marked for removal") || heading.starts_with("No Packages marked for removal")) {
        nothing = true;
      }
      continue;
    }
    // " name  arch  version  repository  size"; a long name alone on its
    // line, the rest on the next one, indented further.
    if (!inDependents || line.size() < 2 || line[1] == ' ') continue;
    std::string_view name = FirstWord(line);
    if (name == agent) continue;
    if (!PackageName(name)) return Fail(strangeName("yum", name));
    addName(out, name);
  }
  // "Error: rpmdb open failed" has neither mark and becomes an error; without this it would pass
  // for a removal that takes nothing else.
  if (!removing && !nothing) return Fail(Unreadable("yum", Answer{std::string(output), exitCode, {}}));
  return out;
}

Result<std::vector<std::string>> ParseRpmEraseTest(std::string_view output, int exitCode) {
  std::vector<std::string> out;
  for (std::string_view line : Lines(output)) {
    // "\tpuppet-agent >= 7 is needed by (installed) acme-1.0-1.noarch"
    static constexpr std::string_view kNeeded = " is needed by (installed) ";
    auto at = line.find(kNeeded);
    if (at == std::string_view::npos) continue;
    std::string_view nevra = FirstWord(line.substr(at + kNeeded.size()));
    // NAME-VERSION-RELEASE.ARCH (the epoch, when there is one, before the
    // version): the arch after the release's last ".", then two "-".
    std::string_view rest = nevra;
    // A dot counts as the arch's only after the last dash. "acme-second-1:2.0-1" has its last dot
    // inside the version and loses nothing here.
    auto dash = rest.rfind('-');
    if (auto dot = rest.rfind('.'); dot != std::string_view::npos && dash != std::string_view::npos && dot > dash) {
      rest = rest.substr(0, dot);
    }
    // The first round drops the release, the second the version: "acme-puppet-plugins-1.0-1"
    // becomes "acme-puppet-plugins". A dash at 0 would leave an empty name.
    for (int i = 0; i < 2; ++i) {
      dash = rest.rfind('-');
      if (dash == std::string_view::npos || dash == 0) return Fail(strangeName("rpm", nevra));
      rest = rest.substr(0, dash);
    }
    if (!PackageName(rest)) return Fail(strangeName("rpm", rest));
    addName(out, rest);
  }
  // rpm also exits nonzero when it lists dependents, so a failure is a nonzero exit without a
  // single name.
  if (exitCode != 0 && out.empty()) return Fail(Unreadable("rpm", Answer{std::string(output), exitCode, {}}));
  return out;
}

namespace {
// A gem's full name, NAME-VERSION[-PLATFORM]: the name is what comes before
// the first part that starts with a digit.
std::string_view gemName(std::string_view full) {
  std::size_t pos = 0;
  while ((pos = full.find('-', pos)) != std::string_view::npos) {
    // In "nokogiri-1.13.0-x86_64-linux" the first dash already has a digit after it; in
    // "acme-plugin-1.0" the second one does.
    if (pos + 1 < full.size() && std::isdigit(static_cast<unsigned char>(full[pos + 1]))) return full.substr(0, pos);
    ++pos;
  }
  return full;
}
}  // namespace

Result<std::vector<std::string>> ParseGemReverse(std::string_view output, int exitCode) {
  if (exitCode != 0) return Fail(Unreadable("gem", Answer{std::string(output), exitCode, {}}));
  std::vector<std::string> out;
  bool usedBy = false;
  for (std::string_view line : Lines(output)) {
    // The answer has one block for each matching gem version, so the section is closed at each
    // block's end and start.
    if (Trim(line).empty() || line.starts_with("Gem ")) {
      usedBy = false;
      continue;
    }
    if (Trim(line) == "Used by") {
      usedBy = true;
      continue;
    }
    // "    acme-plugin-1.0 (openvox (>= 1))"
    if (!usedBy || !line.starts_with("    ")) continue;
    std::string_view name = gemName(FirstWord(line));
    if (!PackageName(name)) return Fail(strangeName("gem", name));
    addName(out, name);
  }
  return out;
}

// The lines before the heading list the root set, which is the agent itself, and are passed over.
Result<std::vector<std::string>> ParseOpkgWhatDepends(std::string_view output, int exitCode) {
  if (exitCode != 0) return Fail(Unreadable("opkg", Answer{std::string(output), exitCode, {}}));
  std::vector<std::string> out;
  bool depends = false;
  for (std::string_view line : Lines(output)) {
    if (line.starts_with("What depends on root set")) {
      depends = true;
      continue;
    }
    if (!depends || line.empty() || (line.front() != ' ' && line.front() != '\t')) {
      // A line of text at the margin ends the section; an empty line leaves it open.
      if (!line.empty() && line.front() != ' ' && line.front() != '\t') depends = false;
      continue;
    }
    // "\tacme-plugin\t1.0\tdepends on openvox-agent"
    std::string_view name = FirstWord(line);
    if (name.empty()) continue;
    if (!PackageName(name)) return Fail(strangeName("opkg", name));
    addName(out, name);
  }
  return out;
}

}  // namespace fenwarde::pkgtool
