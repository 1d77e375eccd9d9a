// The pure readers of detection: versions, puppet.conf, and the agent's SSL
// directory's files and modes (the package databases' answers are the
// package tools' own, internal/pkgtool).
#include <algorithm>
#include <cctype>

#include "internal/agentinfo/agentinfo.h"
#include "internal/core/text.h"

namespace fenwarde::agentinfo {
namespace {

using text::Lines;
using text::Trim;

template <std::size_t N>
bool oneOf(std::string_view name, const std::string_view (&names)[N]) {
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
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
  for (std::string_view raw : Lines(text)) {
    std::string_view line = Trim(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      section = std::string(Trim(line.substr(1, line.size() - 2)));
      continue;
    }
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = Trim(line.substr(0, eq));
    if (key.empty()) continue;
    conf.settings.push_back({section, std::string(key), std::string(Trim(line.substr(eq + 1)))});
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
    if (auto p = conf.Agent(key); p && portOf(Trim(*p)) != 0) {
      s.port = portOf(Trim(*p));
      break;
    }
  }
  if (auto list = conf.Agent("server_list"); list && !Trim(*list).empty()) {
    std::string_view first = Trim(std::string_view(*list).substr(0, list->find(',')));
    // The agent splits an entry at ":" into host and port.
    auto colon = first.find(':');
    std::string_view host = Trim(first.substr(0, colon));
    if (!host.empty()) {
      s.host = std::string(host);
      if (colon != std::string_view::npos) {
        if (int p = portOf(Trim(first.substr(colon + 1))); p != 0) s.port = p;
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
