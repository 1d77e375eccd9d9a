#include "internal/puppet/network.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/agentinfo/agentinfo.h"
#include "internal/core/env.h"
#include "internal/core/text.h"

namespace fenwarde::puppet {
namespace {

constexpr int kDefaultPort = 443;        // the installer's, for a server given without one
constexpr int kAgentMasterport = 8140;   // the agent's, for a configuration that names none
constexpr int kAgentProxyPort = 3128;    // the agent's http_proxy_port default

bool hostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// 1 to 65535 in decimal digits; 0 for anything else.
int portOf(std::string_view digits) {
  if (digits.empty() || digits.size() > 5) return 0;
  int n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n <= 65535 ? n : 0;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// HOST or HOST:PORT, after the caller took the scheme away: `shown` is the
// value as given, for the errors. The port is `defaultPort` unless given
// (0: a port is required, `portHint` says how to give it).
Result<ServerAddress> hostAndPort(std::string_view what, std::string_view shown, std::string_view rest,
                                  int defaultPort, std::string_view portHint) {
  auto fail = [&](std::string_view why) {
    return Fail(Error(fmt::format("{} {}: {}", what, text::Quote(shown), why)));
  };
  if (rest.starts_with("[") || std::count(rest.begin(), rest.end(), ':') > 1) {
    return fail("an IPv6 address: the agent's settings take a host name or an IPv4 address");
  }
  std::string_view host = rest, port;
  if (auto colon = rest.find(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (host.empty() || host.front() == '-' || host.front() == '.' ||
      !std::all_of(host.begin(), host.end(), hostChar)) {
    return fail(fmt::format("not a host name ({})", portHint));
  }
  ServerAddress a{std::string(host), defaultPort};
  if (rest.find(':') != std::string_view::npos) {
    a.port = portOf(port);
    if (a.port == 0) return fail("invalid port (1 to 65535)");
  } else if (defaultPort == 0) {
    return fail(fmt::format("give the proxy's port ({})", portHint));
  }
  return a;
}

// A value that must not hold control characters (a line of puppet.conf).
Error noControl(std::string_view what, std::string_view value) {
  if (text::HasControlChar(value)) return Error(std::string(what) + " must not contain control characters");
  return Error();
}

// A server or CA server as given: HOST[:PORT], or https://HOST[:PORT][/].
Result<ServerAddress> serverAddress(std::string_view what, std::string_view value, std::string_view shown,
                                    int defaultPort) {
  std::string_view rest = value;
  if (auto sep = rest.find("://"); sep != std::string_view::npos) {
    if (rest.substr(0, sep) != "https") {
      return Fail(Error(fmt::format("{} {}: the agent talks to its servers over https only", what,
                                    text::Quote(shown))));
    }
    rest.remove_prefix(sep + 3);
  }
  if (rest.ends_with("/")) rest.remove_suffix(1);
  if (rest.find_first_of("/?#@") != std::string_view::npos) {
    return Fail(Error(fmt::format("{} {}: give only a host name and a port (HOST[:PORT])", what, text::Quote(shown))));
  }
  return hostAndPort(what, shown, rest, defaultPort, "HOST[:PORT]");
}

}  // namespace

std::string HostPortText(const ServerAddress& a) {
  if (a.host.find(':') != std::string::npos) return fmt::format("[{}]:{}", a.host, a.port);
  return fmt::format("{}:{}", a.host, a.port);
}

std::string Network::ProxyURL() const {
  if (proxy.host.empty()) return "";
  return "http://" + HostPortText(proxy);
}

bool Network::Proxied(std::string_view host) const {
  if (proxy.host.empty()) return false;
  return !host.ends_with("localhost") && !host.ends_with("127.0.0.1");
}

ServerAddress Network::CAFor(const ServerAddress& server) const {
  return caServer.host.empty() ? server : caServer;
}

std::vector<ServerAddress> Network::CAServers() const {
  if (!caServer.host.empty()) return {caServer};
  return servers;
}

Network NetworkOf(const config::Config& cfg) {
  Network net;
  if (!cfg.ServerList.empty()) {
    net.serverList = true;
    for (const auto& entry : cfg.ServerList) net.servers.push_back(ParseServerAddress(entry));
  } else {
    ServerAddress a = ParseServerAddress(cfg.OpenvoxServer);
    if (a.port == 0) a.port = kDefaultPort;
    net.servers.push_back(a);
  }
  if (!cfg.CAServer.empty()) net.caServer = ParseServerAddress(cfg.CAServer);
  if (!cfg.AgentProxy.empty()) net.proxy = ParseServerAddress(cfg.AgentProxy);
  return net;
}

std::string ServerLine(const Network& net) {
  if (!net.serverList) return "server = " + (net.servers.empty() ? std::string() : net.servers.front().host) + "\n";
  std::string list;
  for (const auto& s : net.servers) list += (list.empty() ? "" : ",") + HostPortText(s);
  return "server_list = " + list + "\n";
}

std::string PortAndRouteLines(const Network& net) {
  std::string out = fmt::format("masterport = {}\n", net.servers.empty() ? kDefaultPort : net.servers.front().port);
  if (!net.caServer.host.empty()) out += fmt::format("ca_server = {}\nca_port = {}\n", net.caServer.host, net.caServer.port);
  if (!net.proxy.host.empty()) {
    out += fmt::format("http_proxy_host = {}\nhttp_proxy_port = {}\n", net.proxy.host, net.proxy.port);
  }
  return out;
}

Network ConfiguredNetwork(std::string_view conf) { return ConfiguredNetwork(agentinfo::ParsePuppetConf(conf)); }

Network ConfiguredNetwork(const agentinfo::PuppetConf& parsed) {
  // Each setting as the agent reads it: [agent] before [main]; an empty
  // value counts as unset.
  auto get = [&](std::string_view key) -> std::string {
    auto v = parsed.Agent(key);
    return v ? std::string(trim(*v)) : std::string();
  };
  int masterport = portOf(get("serverport"));
  if (masterport == 0) masterport = portOf(get("masterport"));
  if (masterport == 0) masterport = kAgentMasterport;
  Network net;
  // server_list, wherever it is set, before server: the agent walks the
  // list whenever it has one.
  std::string list = get("server_list"), server = get("server");
  if (!list.empty()) {
    net.serverList = true;
    std::string_view rest = list;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      std::string_view entry = trim(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (entry.empty()) continue;
      // The agent splits an entry at its colons: host, then port.
      auto colon = entry.find(':');
      int port = colon == std::string_view::npos ? 0 : portOf(entry.substr(colon + 1, entry.find(':', colon + 1) - colon - 1));
      net.servers.push_back({std::string(entry.substr(0, colon)), port != 0 ? port : masterport});
    }
  }
  if (net.servers.empty()) {
    net.serverList = false;
    net.servers.push_back({server.empty() ? std::string("puppet") : server, masterport});
  }
  if (std::string ca = get("ca_server"); !ca.empty()) {
    int port = portOf(get("ca_port"));
    net.caServer = {ca, port != 0 ? port : masterport};
  }
  if (std::string proxy = get("http_proxy_host"); !proxy.empty() && proxy != "none") {
    int port = portOf(get("http_proxy_port"));
    net.proxy = {proxy, port != 0 ? port : kAgentProxyPort};
  }
  return net;
}

Result<ServerAddress> ParseAgentProxy(std::string_view value, std::string_view what) {
  if (value.empty()) return Fail(Error(std::string(what) + " needs the proxy's address: http://HOST:PORT"));
  if (Error e = noControl(what, value)) return Fail(e);
  // Before anything shows the value: a proxy's credentials would go into
  // puppet.conf, which every user of the host can read.
  if (value.find('@') != std::string_view::npos) {
    return Fail(Error(std::string(what) +
                      " must not contain a user name or password: the agent's proxy is written to puppet.conf, which "
                      "every user of the host can read; use a proxy that lets this host through without them"));
  }
  std::string_view rest = value;
  if (auto sep = rest.find("://"); sep != std::string_view::npos) {
    if (rest.substr(0, sep) != "http") {
      return Fail(Error(fmt::format("{} {}: the agent speaks plain HTTP to its proxy: give http://HOST:PORT", what,
                                    text::Quote(value))));
    }
    rest.remove_prefix(sep + 3);
  }
  if (rest.ends_with("/")) rest.remove_suffix(1);
  if (rest.find_first_of("/?#") != std::string_view::npos) {
    return Fail(Error(fmt::format("{} {}: give only the proxy's address: http://HOST:PORT", what, text::Quote(value))));
  }
  return hostAndPort(what, value, rest, 0, "http://HOST:PORT");
}

Result<std::vector<ServerAddress>> ParseServerList(std::string_view value) {
  constexpr std::string_view what = "--server-list";
  if (Error e = noControl(what, value)) return Fail(e);
  if (trim(value).empty()) {
    return Fail(Error("--server-list needs at least one Puppet server: HOST[:PORT],HOST[:PORT]"));
  }
  std::vector<ServerAddress> out;
  std::string_view rest = value;
  for (;;) {
    auto comma = rest.find(',');
    std::string_view entry = trim(rest.substr(0, comma));
    if (entry.empty()) return Fail(Error(fmt::format("{} {}: an empty entry", what, text::Quote(value))));
    auto a = serverAddress(what, entry, entry, kDefaultPort);
    if (!a) return Fail(a.error());
    out.push_back(*a);
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return out;
}

Result<ServerAddress> ParseCAServer(std::string_view value, int defaultPort) {
  constexpr std::string_view what = "--ca-server";
  if (Error e = noControl(what, value)) return Fail(e);
  if (trim(value).empty()) return Fail(Error("--ca-server needs a host name: HOST[:PORT]"));
  return serverAddress(what, trim(value), value, defaultPort);
}

std::string RedactProxy(std::string_view value) {
  auto at = value.rfind('@');
  if (at == std::string_view::npos) return std::string(value);
  // A scheme is letters, digits, "+", "-" and "." before "://"; anything
  // else before the last "@" goes.
  auto sep = value.find("://");
  std::string scheme;
  if (sep != std::string_view::npos && sep < at && sep > 0) {
    std::string_view s = value.substr(0, sep);
    bool valid = std::all_of(s.begin(), s.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
             c == '.';
    });
    if (valid) scheme = std::string(value.substr(0, sep + 3));
  }
  return scheme + std::string(value.substr(at + 1));
}

Error ApplyNetworkOptions(const NetworkOptions& given, bool masterless, config::Config& cfg) {
  if (masterless) {
    for (const auto& [option, flag] : {std::pair{&given.serverList, "--server-list"}, {&given.caServer, "--ca-server"},
                                       {&given.agentProxy, "--agent-proxy"}}) {
      if (!*option) continue;
      // The variable, set for a whole fleet, means nothing on a node
      // without a server.
      if (option == &given.agentProxy && given.agentProxySource != "--agent-proxy") continue;
      return Error(std::string(flag) + " needs a Puppet server: it cannot be used with --masterless");
    }
    return Error();
  }
  if (given.serverList && given.puppetServerGiven) return Error("give --puppet-server or --server-list, not both");
  Network net;
  if (given.serverList) {
    auto list = ParseServerList(*given.serverList);
    if (!list) return list.error();
    for (const auto& s : *list) cfg.ServerList.push_back(HostPortText(s));
    cfg.OpenvoxServer = cfg.ServerList.front();
    cfg.ServerGiven = true;
    net.servers = *list;
  } else {
    net = NetworkOf(cfg);
  }
  if (given.caServer) {
    auto ca = ParseCAServer(*given.caServer, net.servers.front().port);
    if (!ca) return ca.error();
    cfg.CAServer = HostPortText(*ca);
  }
  if (given.agentProxy) {
    auto proxy = ParseAgentProxy(*given.agentProxy, given.agentProxySource);
    if (!proxy) return proxy.error();
    cfg.AgentProxy = "http://" + HostPortText(*proxy);
  }
  return Error();
}

std::string RouteNote(const Network& net, const ServerAddress& to) {
  if (net.Proxied(to.host)) return " (through the proxy " + net.ProxyURL() + " of --agent-proxy)";
  std::string note =
      "; if this host reaches the Puppet server only through an HTTP proxy, give it with --agent-proxy "
      "http://HOST:PORT";
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
    if (!env::Get(name).empty()) {
      note += std::string(" (the agent does not use the proxy of ") + name + ")";
      break;
    }
  }
  return note;
}

}  // namespace fenwarde::puppet
