// The pure readers of detection: the package databases' answers, versions,
// puppet.conf, and the agent's SSL directory's files and modes.
#include <algorithm>
#include <cctype>

#include "internal/agentinfo/agentinfo.h"

namespace fenwarde::agentinfo {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    out.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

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

void add(std::vector<InstalledPackage>& out, std::string_view name, std::string_view version,
         std::string_view upstream) {
  if (!plausibleVersion(version) || !plausibleVersion(upstream)) return;
  for (auto& p : out) {
    if (p.name == name) return;  // the first answer for a name
  }
  out.push_back({std::string(name), std::string(version), std::string(upstream)});
}

}  // namespace

std::string_view ProductName(Product p) {
  switch (p) {
    case Product::OpenVox: return "OpenVox";
    case Product::Puppet: return "Puppet";
    case Product::None: break;
  }
  return "";
}

std::string_view LayoutName(Layout l) {
  switch (l) {
    case Layout::AllInOne: return "all-in-one";
    case Layout::Distribution: return "distribution";
    case Layout::None: break;
  }
  return "";
}

PackageDB DatabaseFor(std::string_view id, std::string_view idLike) {
  auto one = [](std::string_view w) {
    if (w == "debian" || w == "ubuntu") return PackageDB::Dpkg;
    if (w == "rhel" || w == "rocky" || w == "centos" || w == "ol" || w == "fedora" || w == "almalinux" ||
        w == "sles" || w == "suse" || w == "opensuse" || w.starts_with("opensuse-")) {
      return PackageDB::Rpm;
    }
    if (w == "turrisos" || w == "openwrt") return PackageDB::Turris;
    return PackageDB::None;
  };
  if (PackageDB db = one(id); db != PackageDB::None) return db;
  std::size_t pos = 0;
  while (pos < idLike.size()) {
    std::size_t end = idLike.find(' ', pos);
    if (end == std::string_view::npos) end = idLike.size();
    if (PackageDB db = one(idLike.substr(pos, end - pos)); db != PackageDB::None) return db;
    pos = end + 1;
  }
  return PackageDB::None;
}

std::string DebianUpstream(std::string_view version) {
  if (auto colon = version.find(':'); colon != std::string_view::npos) version.remove_prefix(colon + 1);
  if (auto dash = version.rfind('-'); dash != std::string_view::npos) version = version.substr(0, dash);
  return std::string(version);
}

std::vector<InstalledPackage> ParseDpkgQuery(std::string_view output) {
  std::vector<InstalledPackage> out;
  for (std::string_view line : lines(output)) {
    auto f = splitTabs(line);
    if (f.size() != 3 || !oneOf(f[0], kAgentPackages)) continue;
    // "install ok installed", "hold ok installed": unpacked and configured.
    std::string_view status = trim(f[2]);
    if (!status.ends_with(" installed")) continue;
    add(out, f[0], f[1], DebianUpstream(f[1]));
  }
  return out;
}

std::vector<InstalledPackage> ParseRpmQuery(std::string_view output) {
  std::vector<InstalledPackage> out;
  for (std::string_view line : lines(output)) {
    auto f = splitTabs(line);
    if (f.size() != 3 || !oneOf(f[0], kAgentPackages)) continue;
    add(out, f[0], std::string(f[1]) + "-" + std::string(f[2]), f[1]);
  }
  return out;
}

std::vector<InstalledPackage> ParseOpkgList(std::string_view output) {
  std::vector<InstalledPackage> out;
  for (std::string_view line : lines(output)) {
    auto sep = line.find(" - ");
    if (sep == std::string_view::npos) continue;
    std::string_view name = line.substr(0, sep), rest = trim(line.substr(sep + 3));
    // "name - version - description" in some versions of opkg.
    if (auto more = rest.find(" - "); more != std::string_view::npos) rest = rest.substr(0, more);
    if (!oneOf(name, kAgentPackages)) continue;
    add(out, name, rest, DebianUpstream(rest));
  }
  return out;
}

std::vector<InstalledPackage> ParseGemList(std::string_view output) {
  std::vector<InstalledPackage> out;
  for (std::string_view line : lines(output)) {
    line = trim(line);
    auto open = line.find(" (");
    if (open == std::string_view::npos || line.back() != ')') continue;
    std::string_view name = line.substr(0, open);
    if (!oneOf(name, kAgentGems)) continue;
    std::string_view versions = line.substr(open + 2, line.size() - open - 3);
    std::string_view first = versions.substr(0, versions.find(','));
    if (first.starts_with("default: ")) first.remove_prefix(9);
    // "8.28.1 ruby" on some platforms: the version comes first.
    first = trim(first.substr(0, first.find(' ')));
    add(out, name, first, first);
  }
  return out;
}

namespace {
std::vector<long> numericParts(std::string_view v) {
  std::vector<long> parts;
  std::size_t i = 0;
  while (i < v.size() && std::isdigit(static_cast<unsigned char>(v[i]))) {
    long n = 0;
    while (i < v.size() && std::isdigit(static_cast<unsigned char>(v[i]))) {
      if (n < 100000000) n = n * 10 + (v[i] - '0');
      ++i;
    }
    parts.push_back(n);
    if (i < v.size() && v[i] == '.') {
      ++i;
    } else {
      break;
    }
  }
  return parts;
}
}  // namespace

int CompareVersions(std::string_view a, std::string_view b) {
  auto x = numericParts(a), y = numericParts(b);
  std::size_t n = std::max(x.size(), y.size());
  for (std::size_t i = 0; i < n; ++i) {
    long p = i < x.size() ? x[i] : 0, q = i < y.size() ? y[i] : 0;
    if (p != q) return p < q ? -1 : 1;
  }
  return 0;
}

int MajorOf(std::string_view version) {
  auto parts = numericParts(version);
  return parts.empty() ? 0 : static_cast<int>(parts.front());
}

PuppetConf ParsePuppetConf(std::string_view text) {
  PuppetConf conf;
  std::string section = "main";  // settings before any section are [main]'s
  for (std::string_view raw : lines(text)) {
    std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      section = std::string(trim(line.substr(1, line.size() - 2)));
      continue;
    }
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trim(line.substr(0, eq));
    if (key.empty()) continue;
    conf.settings.push_back({section, std::string(key), std::string(trim(line.substr(eq + 1)))});
  }
  return conf;
}

std::optional<std::string> PuppetConf::Agent(std::string_view key) const {
  for (std::string_view section : {"agent", "main"}) {
    std::optional<std::string> found;
    for (const auto& s : settings) {
      if (s.section == section && s.key == key) found = s.value;
    }
    if (found) return found;
  }
  return std::nullopt;
}

namespace {
int portOf(std::string_view text) {
  if (text.empty() || text.size() > 5) return 0;
  int n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n >= 1 && n <= 65535 ? n : 0;
}
}  // namespace

Server AgentServer(const PuppetConf& conf) {
  Server s{"puppet", 8140};
  for (const char* key : {"serverport", "masterport"}) {
    if (auto p = conf.Agent(key); p && portOf(trim(*p)) != 0) {
      s.port = portOf(trim(*p));
      break;
    }
  }
  if (auto list = conf.Agent("server_list"); list && !trim(*list).empty()) {
    std::string_view first = trim(std::string_view(*list).substr(0, list->find(',')));
    // The agent splits an entry at ":" into host and port.
    auto colon = first.find(':');
    std::string_view host = trim(first.substr(0, colon));
    if (!host.empty()) {
      s.host = std::string(host);
      if (colon != std::string_view::npos) {
        if (int p = portOf(trim(first.substr(colon + 1))); p != 0) s.port = p;
      }
      return s;
    }
  }
  if (auto server = conf.Agent("server"); server && !server->empty()) s.host = *server;
  return s;
}

std::vector<std::string> SettingsNotCarried(const PuppetConf& conf) {
  static constexpr std::string_view kept[] = {"certname",  "server",  "server_list",     "serverport",
                                              "masterport", "ca_server", "ca_port", "http_proxy_host",
                                              "http_proxy_port", "environment"};
  // The settings agent 7 itself calls deprecated (its defaults.rb warns of
  // them), named as such.
  static constexpr std::string_view deprecated[] = {"configprint", "data_binding_terminus",
                                                    "environment_data_provider", "pluginsync"};
  std::vector<std::string> out;
  auto note = [&](std::string text) {
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
  };
  for (const auto& s : conf.settings) {
    bool agentSection = s.section == "main" || s.section == "agent";
    if (agentSection && oneOf(s.key, kept)) continue;
    note("[" + s.section + "] " + s.key + (oneOf(s.key, deprecated) ? " (deprecated since agent 7)" : ""));
  }
  return out;
}

std::vector<SSLDir> SSLDirectories() {
  return {{"", 0771}, {"certs", 0755}, {"private_keys", 0750}, {"certificate_requests", 0755}, {"public_keys", 0755}};
}

std::vector<SSLFile> SSLFiles(const std::string& certname) {
  return {{"private_keys/" + certname + ".pem", 0640},
          {"public_keys/" + certname + ".pem", 0644},
          {"certs/" + certname + ".pem", 0644},
          {"certs/ca.pem", 0644},
          {"crl.pem", 0644},
          {"certificate_requests/" + certname + ".pem", 0644}};
}

}  // namespace fenwarde::agentinfo
