// Where the agent and the installer find the Puppet servers: the servers
// in the order the agent tries them (server, or server_list), the CA
// server (ca_server, ca_port) and the agent's HTTP proxy
// (http_proxy_host, http_proxy_port), as the command line gives them and
// as puppet.conf holds them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agentinfo/agentinfo.h"
#include "internal/config/config.h"
#include "internal/core/error.h"
#include "internal/puppet/serverurl.h"

namespace fenwarde::puppet {

// "HOST:PORT" (the form of a server_list entry); "[HOST]:PORT" for an IPv6
// address.
std::string HostPortText(const ServerAddress& a);

struct Network {
  // The servers in the order the agent tries them, each with its port.
  std::vector<ServerAddress> servers;
  // Written as server_list (--server-list), else as server.
  bool serverList = false;
  // ca_server and ca_port; host empty: the server the agent lands on is its
  // CA as well.
  ServerAddress caServer;
  // http_proxy_host and http_proxy_port; host empty: none.
  ServerAddress proxy;

  // "http://HOST:PORT", or "" without a proxy.
  std::string ProxyURL() const;
  // Whether the agent's connections to `host` go through the proxy: when
  // it has one, unless the agent's default no_proxy ("localhost,
  // 127.0.0.1", which the agent matches at the end of the host name)
  // exempts the host.
  bool Proxied(std::string_view host) const;
  // The CA server of an agent that landed on `server`.
  ServerAddress CAFor(const ServerAddress& server) const;
  // The CA servers the agent may use: the CA server, else every server.
  std::vector<ServerAddress> CAServers() const;
};

// The network of an install: --server-list (else --puppet-server, its port
// 443 unless it names one), --ca-server and --agent-proxy as the command
// checked them into the settings.
Network NetworkOf(const config::Config& cfg);

// The lines of puppet.conf's [main] after "certname" ... that say where
// the agent goes: "masterport = P", then "ca_server"/"ca_port" and
// "http_proxy_host"/"http_proxy_port" when set. The first line, "server =
// H" or "server_list = H:P,...", is ServerLine.
std::string ServerLine(const Network& net);
std::string PortAndRouteLines(const Network& net);

// What an agent's configuration (puppet.conf's text) says: server or
// server_list ([agent] before [main], server_list before server, the
// agent's default "puppet" when it names none; ports from the entries,
// else masterport, else the agent's default 8140), ca_server and ca_port
// when it names a CA server, http_proxy_host and http_proxy_port when it
// names a proxy (the agent's default port 3128).
Network ConfiguredNetwork(std::string_view conf);
// The same from puppet.conf as agentinfo read it.
Network ConfiguredNetwork(const agentinfo::PuppetConf& conf);

// What to add to a failure to reach a Puppet server (or its CA server):
// the proxy it went through, or that a host behind a proxy needs
// --agent-proxy (the environment's proxy is not the agent's).
std::string RouteNote(const Network& net, const ServerAddress& to);

// The network options as given on the command line (or, for the proxy, in
// FENWARDE_AGENT_PROXY).
struct NetworkOptions {
  std::optional<std::string> agentProxy;
  // Where the proxy came from, for the refusals: "--agent-proxy" or
  // "FENWARDE_AGENT_PROXY".
  std::string agentProxySource = "--agent-proxy";
  std::optional<std::string> caServer;
  std::optional<std::string> serverList;
  // --puppet-server given on the command line.
  bool puppetServerGiven = false;
};

// Checks the options and puts them into `cfg`: ServerList (the first entry
// also becomes OpenvoxServer), CAServer, AgentProxy. The error's text is
// the refusal (never a proxy's user name or password). A masterless node
// refuses the flags; FENWARDE_AGENT_PROXY means nothing there.
Error ApplyNetworkOptions(const NetworkOptions& given, bool masterless, config::Config& cfg);

// The readers behind ApplyNetworkOptions, for tests and fuzzing. `what`
// names the option in the error texts.
// --agent-proxy: http://HOST:PORT (or HOST:PORT), a port required; no
// credentials, path, query or other scheme.
Result<ServerAddress> ParseAgentProxy(std::string_view value, std::string_view what = "--agent-proxy");
// --server-list: HOST[:PORT] entries separated by commas (blanks around
// them ignored), each port 443 unless given.
Result<std::vector<ServerAddress>> ParseServerList(std::string_view value);
// --ca-server: HOST[:PORT], the port `defaultPort` unless given.
Result<ServerAddress> ParseCAServer(std::string_view value, int defaultPort);

// A value of --agent-proxy as the install log's arguments record shows it:
// a user name and password (refused anyway) left out.
std::string RedactProxy(std::string_view value);

}  // namespace fenwarde::puppet
