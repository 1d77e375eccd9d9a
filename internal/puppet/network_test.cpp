// Networks as operators have them: a server list, a CA server and an HTTP
// proxy, from the command line to puppet.conf, and the installer's own
// requests to the Puppet servers going the way the agent's go.
#include "internal/puppet/network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/certs/fingerprint.h"
#include "internal/core/env.h"
#include "internal/puppet/puppet.h"
#include "internal/puppet/testing.h"
#include "tests/support/https_server.h"
#include "tests/support/support.h"

namespace fenwarde::puppet {
namespace {

namespace fs = std::filesystem;
using fenwarde::testing::ConnectProxy;
using fenwarde::testing::HttpsServer;
using fenwarde::testing::ReadFile;
using fenwarde::testing::TempDir;
using fenwarde::testing::TestPKI;
using testing::CapturedLog;
using testing::RecordingRunner;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr const char* kNode = "node1.example.test";

// No proxy from the host's environment, unless a test sets one.
struct noProxyVariables {
  std::vector<std::unique_ptr<env::Scoped>> vars;
  noProxyVariables() {
    for (const char* n : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY",
                          "no_proxy", "NO_PROXY"}) {
      vars.push_back(std::make_unique<env::Scoped>(n, std::nullopt));
    }
  }
};

// The options as the command gives them.
struct given {
  std::optional<std::string> proxy = std::nullopt, ca = std::nullopt, list = std::nullopt;
  bool puppetServer = false;
  std::string proxySource = "--agent-proxy";
  bool masterless = false;
};

Result<config::Config> apply(const given& g, std::string server = "puppet.example.test") {
  config::Config cfg;
  cfg.OpenvoxServer = std::move(server);
  NetworkOptions o;
  o.agentProxy = g.proxy;
  o.agentProxySource = g.proxySource;
  o.caServer = g.ca;
  o.serverList = g.list;
  o.puppetServerGiven = g.puppetServer;
  if (Error e = ApplyNetworkOptions(o, g.masterless, cfg)) return Fail(e);
  return cfg;
}

TEST(NetworkOptions, ReadAndRefused) {
  const std::string credentials =
      " must not contain a user name or password: the agent's proxy is written to puppet.conf, which every user of "
      "the host can read; use a proxy that lets this host through without them";
  struct Case {
    given g;
    std::string server = "puppet.example.test";
    // When accepted: the settings; else the refusal.
    std::vector<std::string> list;
    std::string ca, proxy, openvoxServer, refusal;
  } cases[] = {
      {{}, "puppet.example.test", {}, "", "", "puppet.example.test", ""},
      {{.proxy = "http://proxy.example.test:3128"}, "puppet.example.test", {}, "", "http://proxy.example.test:3128",
       "puppet.example.test", ""},
      {{.proxy = "proxy.example.test:8080/"}, "puppet.example.test", {}, "", "http://proxy.example.test:8080",
       "puppet.example.test", ""},
      {{.proxy = "http://10.0.0.9:3128/"}, "puppet.example.test", {}, "", "http://10.0.0.9:3128", "puppet.example.test",
       ""},
      {{.proxy = "http://user:s3cret@proxy.example.test:3128"}, "", {}, "", "", "", "--agent-proxy" + credentials},
      {{.proxy = "user:s3cret@proxy.example.test:3128", .proxySource = "FENWARDE_AGENT_PROXY"}, "", {}, "", "", "",
       "FENWARDE_AGENT_PROXY" + credentials},
      {{.proxy = "http://user@proxy.example.test:3128"}, "", {}, "", "", "", "--agent-proxy" + credentials},
      {{.proxy = ""}, "", {}, "", "", "", "--agent-proxy needs the proxy's address: http://HOST:PORT"},
      {{.proxy = "http://proxy.example.test"}, "", {}, "", "", "",
       "--agent-proxy \"http://proxy.example.test\": give the proxy's port (http://HOST:PORT)"},
      {{.proxy = "https://proxy.example.test:3128"}, "", {}, "", "", "",
       "--agent-proxy \"https://proxy.example.test:3128\": the agent speaks plain HTTP to its proxy: give "
       "http://HOST:PORT"},
      {{.proxy = "socks5://proxy.example.test:1080"}, "", {}, "", "", "",
       "--agent-proxy \"socks5://proxy.example.test:1080\": the agent speaks plain HTTP to its proxy: give "
       "http://HOST:PORT"},
      {{.proxy = "http://proxy.example.test:3128/path?q"}, "", {}, "", "", "",
       "--agent-proxy \"http://proxy.example.test:3128/path?q\": give only the proxy's address: http://HOST:PORT"},
      {{.proxy = "http://proxy.example.test:0"}, "", {}, "", "", "",
       "--agent-proxy \"http://proxy.example.test:0\": invalid port (1 to 65535)"},
      {{.proxy = "http://proxy example:3128"}, "", {}, "", "", "",
       "--agent-proxy \"http://proxy example:3128\": not a host name (http://HOST:PORT)"},
      {{.proxy = "http://[::1]:3128"}, "", {}, "", "", "",
       "--agent-proxy \"http://[::1]:3128\": an IPv6 address: the agent's settings take a host name or an IPv4 "
       "address"},
      {{.proxy = "http://proxy:3128\nserver = evil"}, "", {}, "", "", "",
       "--agent-proxy must not contain control characters"},

      {{.list = "a.example.test:8140, b.example.test"}, "puppet.example.test",
       {"a.example.test:8140", "b.example.test:443"}, "", "", "a.example.test:8140", ""},
      {{.list = "https://a.example.test:8141/"}, "puppet.example.test", {"a.example.test:8141"}, "", "",
       "a.example.test:8141", ""},
      {{.list = "a.example.test,,b.example.test"}, "", {}, "", "", "",
       "--server-list \"a.example.test,,b.example.test\": an empty entry"},
      {{.list = "a.example.test,"}, "", {}, "", "", "", "--server-list \"a.example.test,\": an empty entry"},
      {{.list = " "}, "", {}, "", "", "",
       "--server-list needs at least one Puppet server: HOST[:PORT],HOST[:PORT]"},
      {{.list = "a.example.test:99999"}, "", {}, "", "", "",
       "--server-list \"a.example.test:99999\": invalid port (1 to 65535)"},
      {{.list = "a.example.test:8140/x"}, "", {}, "", "", "",
       "--server-list \"a.example.test:8140/x\": give only a host name and a port (HOST[:PORT])"},
      {{.list = "http://a.example.test"}, "", {}, "", "", "",
       "--server-list \"http://a.example.test\": the agent talks to its servers over https only"},
      {{.list = "[2001:db8::1]:8140"}, "", {}, "", "", "",
       "--server-list \"[2001:db8::1]:8140\": an IPv6 address: the agent's settings take a host name or an IPv4 "
       "address"},
      {{.list = "a.example.test", .puppetServer = true}, "", {}, "", "", "",
       "give --puppet-server or --server-list, not both"},

      // Without a port the CA server takes the (first) server's.
      {{.ca = "ca.example.test"}, "puppet.example.test:8140", {}, "ca.example.test:8140", "",
       "puppet.example.test:8140", ""},
      {{.ca = "ca.example.test"}, "puppet.example.test", {}, "ca.example.test:443", "", "puppet.example.test", ""},
      {{.ca = "ca.example.test:8141", .list = "a.example.test:8140"}, "", {"a.example.test:8140"},
       "ca.example.test:8141", "", "a.example.test:8140", ""},
      {{.ca = "ca.example.test", .list = "a.example.test:8142,b.example.test"}, "",
       {"a.example.test:8142", "b.example.test:443"}, "ca.example.test:8142", "", "a.example.test:8142", ""},
      {{.ca = ""}, "", {}, "", "", "", "--ca-server needs a host name: HOST[:PORT]"},
      {{.ca = "ca.example.test:http"}, "", {}, "", "", "",
       "--ca-server \"ca.example.test:http\": invalid port (1 to 65535)"},
      {{.ca = "-ca.example.test"}, "", {}, "", "", "",
       "--ca-server \"-ca.example.test\": not a host name (HOST[:PORT])"},

      {{.proxy = "http://proxy.example.test:3128", .masterless = true}, "", {}, "", "", "",
       "--agent-proxy needs a Puppet server: it cannot be used with --masterless"},
      {{.ca = "ca.example.test", .masterless = true}, "", {}, "", "", "",
       "--ca-server needs a Puppet server: it cannot be used with --masterless"},
      {{.list = "a.example.test", .masterless = true}, "", {}, "", "", "",
       "--server-list needs a Puppet server: it cannot be used with --masterless"},
      // The variable, set for a whole fleet, means nothing there.
      {{.proxy = "http://proxy.example.test:3128", .proxySource = "FENWARDE_AGENT_PROXY", .masterless = true},
       "puppet.example.test", {}, "", "", "puppet.example.test", ""},
  };
  for (const auto& c : cases) {
    std::string name = "proxy " + c.g.proxy.value_or("-") + ", ca " + c.g.ca.value_or("-") + ", list " +
                       c.g.list.value_or("-") + (c.g.masterless ? ", masterless" : "");
    auto cfg = apply(c.g, c.server.empty() ? "puppet.example.test" : c.server);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(cfg) << name;
      EXPECT_EQ(cfg.error().Message(), c.refusal) << name;
      EXPECT_THAT(cfg.error().Message(), Not(HasSubstr("s3cret"))) << name;
      continue;
    }
    ASSERT_TRUE(cfg) << name << ": " << cfg.error().Message();
    EXPECT_EQ(cfg->ServerList, c.list) << name;
    EXPECT_EQ(cfg->CAServer, c.ca) << name;
    EXPECT_EQ(cfg->AgentProxy, c.proxy) << name;
    EXPECT_EQ(cfg->OpenvoxServer, c.openvoxServer) << name;
  }
}

TEST(NetworkOptions, RedactProxy) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://proxy.example.test:3128", "http://proxy.example.test:3128"},
      {"http://user:s3cret@proxy.example.test:3128", "http://proxy.example.test:3128"},
      {"user:s3cret@proxy.example.test:3128", "proxy.example.test:3128"},
      {"http://u@s3cret@proxy:1", "http://proxy:1"},
      {"x@y://u:s3cret@proxy:1", "proxy:1"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(RedactProxy(in), want) << in;
}

// The agent's configuration: every option and the lines it adds.
TEST(ConfigureAgent, TheNetworkInPuppetConf) {
  const std::string tail = "\n[agent]\nreport = true\npluginsync = true\nnoop = true\n";
  struct Case {
    given g;
    std::string server;
    std::string main;  // [main] after "certname"'s line
  } cases[] = {
      {{}, "puppet.example.test", "server = puppet.example.test\ncertname = node1.example.test\n"
                                  "stringify_facts = false\nmasterport = 443\n"},
      {{.list = "a.example.test:8140,b.example.test"}, "puppet.example.test",
       "server_list = a.example.test:8140,b.example.test:443\ncertname = node1.example.test\n"
       "stringify_facts = false\nmasterport = 8140\n"},
      {{.ca = "ca.example.test"}, "puppet.example.test:8140",
       "server = puppet.example.test\ncertname = node1.example.test\nstringify_facts = false\nmasterport = 8140\n"
       "ca_server = ca.example.test\nca_port = 8140\n"},
      {{.proxy = "http://proxy.example.test:3128"}, "puppet.example.test",
       "server = puppet.example.test\ncertname = node1.example.test\nstringify_facts = false\nmasterport = 443\n"
       "http_proxy_host = proxy.example.test\nhttp_proxy_port = 3128\n"},
      {{.proxy = "10.0.0.9:8080", .ca = "ca.example.test:8141", .list = "a.example.test,b.example.test:8142"},
       "puppet.example.test",
       "server_list = a.example.test:443,b.example.test:8142\ncertname = node1.example.test\n"
       "stringify_facts = false\nmasterport = 443\nca_server = ca.example.test\nca_port = 8141\n"
       "http_proxy_host = 10.0.0.9\nhttp_proxy_port = 8080\n"},
  };
  for (const auto& c : cases) {
    auto cfg = apply(c.g, c.server);
    ASSERT_TRUE(cfg) << cfg.error().Message();
    cfg->Certname = kNode;
    cfg->Opensource = true;
    TempDir dir;
    Seams seams;
    seams.paths.puppetConf = (dir.path() / "puppet.conf").string();
    auto runner = std::make_shared<RecordingRunner>();
    Service svc = NewServiceWith(nullptr, runner, *cfg, std::nullopt, seams);
    ASSERT_FALSE(svc.ConfigureAgent());
    std::string conf = ReadFile(dir.path() / "puppet.conf");
    EXPECT_EQ(conf, "[main]\n" + c.main + tail);
    // Read back as the agent reads it.
    Network back = ConfiguredNetwork(conf);
    EXPECT_EQ(back.serverList, svc.network.serverList);
    ASSERT_EQ(back.servers.size(), svc.network.servers.size());
    for (std::size_t i = 0; i < back.servers.size(); ++i) {
      EXPECT_EQ(HostPortText(back.servers[i]), HostPortText(svc.network.servers[i]));
    }
    EXPECT_EQ(back.caServer.host, svc.network.caServer.host);
    EXPECT_EQ(back.ProxyURL(), svc.network.ProxyURL());
  }
}

TEST(ConfiguredNetwork, AsTheAgentReadsIt) {
  struct Case {
    std::string conf;
    std::string servers, ca, proxy;  // "HOST:PORT,..."; "" for none
  } cases[] = {
      {"", "puppet:8140", "", ""},
      {"[main]\nserver = p.example\nmasterport = 443\n", "p.example:443", "", ""},
      {"[main]\nserver = p.example\n[agent]\nserver_list = a.example:8141, b.example\n",
       "a.example:8141,b.example:8140", "", ""},
      {"[agent]\nserver = agent.example\n[main]\nserver_list = a.example\n", "a.example:8140", "", ""},
      {"[main]\nserverport = 8142\nserver = p\nca_server = ca.example\n", "p:8142", "ca.example:8142", ""},
      {"[main]\nca_server = ca.example\nca_port = 8143\nhttp_proxy_host = px\n", "puppet:8140", "ca.example:8143",
       "http://px:3128"},
      {"[main]\nhttp_proxy_host = none\nhttp_proxy_port = 8080\n", "puppet:8140", "", ""},
      {"[server]\nca_server = ignored\n[main]\r\n  http_proxy_host = px \r\nhttp_proxy_port=8080\n", "puppet:8140",
       "", "http://px:8080"},
  };
  for (const auto& c : cases) {
    Network n = ConfiguredNetwork(c.conf);
    std::string servers;
    for (const auto& s : n.servers) servers += (servers.empty() ? "" : ",") + HostPortText(s);
    EXPECT_EQ(servers, c.servers) << c.conf;
    EXPECT_EQ(n.caServer.host.empty() ? "" : HostPortText(n.caServer), c.ca) << c.conf;
    EXPECT_EQ(n.ProxyURL(), c.proxy) << c.conf;
  }
}

TEST(Network, TheAgentsOwnNoProxy) {
  Network n;
  n.proxy = {"proxy.example.test", 3128};
  for (const char* host : {"localhost", "127.0.0.1", "db.localhost"}) EXPECT_FALSE(n.Proxied(host)) << host;
  for (const char* host : {"puppet.example.test", "10.0.0.1", "localhost.example.test"}) {
    EXPECT_TRUE(n.Proxied(host)) << host;
  }
  EXPECT_FALSE(Network{}.Proxied("puppet.example.test"));
}

// ---------------------------------------------------------------------------
// The installer's requests to the Puppet servers.

// A Puppet server here: its status and its CA.
struct puppetPeer {
  puppetPeer() {
    server.SetHandler([this](const fenwarde::testing::SeenRequest& r, httplib::Response& res) {
      if (r.path == "/puppet-ca/v1/certificate/ca") {
        res.set_content(pki.ca().certPem, "text/plain");
        return;
      }
      res.status = status;
    });
  }
  // A name the agent sends through its proxy (not localhost), at this
  // server's port.
  std::string at(const std::string& host = "puppet.example.test") const {
    return host + ":" + std::to_string(server.port());
  }
  TestPKI pki;
  HttpsServer server{pki};
  int status = 200;
};

// A port on 127.0.0.1 where nothing listens (it was free a moment ago).
int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

struct networkService {
  explicit networkService(const given& g, std::string server = "puppet.example.test") {
    auto c = apply(g, std::move(server));
    EXPECT_TRUE(c) << c.error().Message();
    cfg = *c;
    cfg.Certname = kNode;
    cfg.Opensource = true;
    Seams seams;
    seams.paths.puppetConf = (dir.path() / "puppet.conf").string();
    seams.paths.sslDir = (dir.path() / "ssl").string();
    seams.probeTimeout = std::chrono::seconds(5);
    svc = NewServiceWith(nullptr, runner, cfg, std::nullopt, seams);
  }
  noProxyVariables clean;
  TempDir dir;
  config::Config cfg;
  std::shared_ptr<RecordingRunner> runner = std::make_shared<RecordingRunner>();
  Service svc;
};

TEST(FindServer, TheFirstOfTheListThatAnswers) {
  puppetPeer up, busy;
  busy.status = 503;
  const std::string down = "127.0.0.1:" + std::to_string(closedPort());
  networkService s({.list = down + "," + busy.at("127.0.0.1") + "," + up.at("127.0.0.1")});
  CapturedLog log;
  auto found = s.svc.FindServer();
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(HostPortText(found->server), up.at("127.0.0.1"));
  EXPECT_EQ(found->url, "https://" + up.at("127.0.0.1") + "/status/v1/services");
  ASSERT_EQ(found->skipped.size(), 2u);
  EXPECT_THAT(found->skipped[0].second.Message(), HasSubstr("Failed to connect"));
  EXPECT_EQ(found->skipped[1].second.Message(), "puppet server not reachable: 503");
  EXPECT_EQ(found->Note(), "the Puppet servers " + down + ", " + busy.at("127.0.0.1") +
                               " did not answer: the agent will use " + up.at("127.0.0.1") +
                               " (the first of --server-list that answered)");
  EXPECT_EQ(up.server.Requests().size(), 1u);
  EXPECT_THAT(s.runner->commands(), IsEmpty()) << "an answer was found: nothing echoed";

  // None answers: each is named, the failure echoed.
  networkService none({.list = down + "," + busy.at("127.0.0.1")});
  auto err = none.svc.FindServer();
  ASSERT_FALSE(err);
  EXPECT_THAT(err.error().Message(),
              ::testing::StartsWith("none of the Puppet servers of --server-list answered: " + down + ": Get \"https://" +
                                    down + "/status/v1/services\": "));
  EXPECT_THAT(err.error().Message(), ::testing::EndsWith("; " + busy.at("127.0.0.1") + ": puppet server not reachable: 503"));
  EXPECT_THAT(err.error().Message(), HasSubstr("give it with --agent-proxy http://HOST:PORT"));
  EXPECT_THAT(none.runner->commands(), ElementsAre(::testing::StartsWith("echo Unable to reach Puppetserver: 'none of the Puppet servers")));
}

// Through the agent's proxy, whatever the environment's; never through the
// environment's.
TEST(FindServer, TheAgentsProxyAndNotTheEnvironments) {
  puppetPeer peer;
  ConnectProxy agentProxy, envProxy;
  {
    networkService s({.proxy = agentProxy.URL(), .ca = peer.at("ca.example.test")}, peer.at());
    env::Scoped p("HTTPS_PROXY", envProxy.URL());
    env::Scoped n("NO_PROXY", "example.test");
    auto found = s.svc.FindServer();
    ASSERT_TRUE(found) << found.error().Message();
    auto ca = s.svc.FetchServerCA();
    ASSERT_TRUE(ca) << ca.error().Message();
    EXPECT_EQ(ca->Fingerprint(), *certs::CertificateFingerprint(peer.pki.ca().certPem));
    EXPECT_THAT(agentProxy.Requests(), ElementsAre("CONNECT " + peer.at() + " HTTP/1.1",
                                                   "CONNECT " + peer.at("ca.example.test") + " HTTP/1.1"));
    EXPECT_THAT(envProxy.Requests(), IsEmpty());
    // localhost is the agent's own exception.
    networkService local({.proxy = agentProxy.URL()}, "localhost:" + std::to_string(peer.server.port()));
    ASSERT_TRUE(local.svc.FindServer());
    EXPECT_EQ(agentProxy.Requests().size(), 2u);
  }
  // Without --agent-proxy the probe goes direct, and a failure says that the
  // agent needs its proxy given.
  networkService direct({}, "puppet.example.test:" + std::to_string(closedPort()));
  env::Scoped p("https_proxy", envProxy.URL());
  auto err = direct.svc.FindServer();
  ASSERT_FALSE(err);
  EXPECT_THAT(err.error().Message(),
              ::testing::EndsWith("; if this host reaches the Puppet server only through an HTTP proxy, give it with "
                                  "--agent-proxy http://HOST:PORT (the agent does not use the proxy of https_proxy)"));
  EXPECT_THAT(envProxy.Requests(), IsEmpty());
  // A proxy that cannot reach the server is named.
  networkService viaProxy({.proxy = agentProxy.URL()}, "puppet.example.test:" + std::to_string(closedPort()));
  err = viaProxy.svc.FindServer();
  ASSERT_FALSE(err);
  EXPECT_THAT(err.error().Message(), ::testing::EndsWith(" (through the proxy " + agentProxy.URL() + " of --agent-proxy)"));
}

// Without a CA server, a server list's CA comes from the first server that
// hands it out.
TEST(FetchServerCA, TheCAServerElseTheServersInOrder) {
  puppetPeer up;
  const std::string down = "127.0.0.1:" + std::to_string(closedPort());
  networkService list({.list = down + "," + up.at("127.0.0.1")});
  auto ca = list.svc.FetchServerCA();
  ASSERT_TRUE(ca) << ca.error().Message();
  EXPECT_EQ(ca->Fingerprint(), *certs::CertificateFingerprint(up.pki.ca().certPem));

  networkService caDown({.ca = down}, up.at("127.0.0.1"));
  auto err = caDown.svc.FetchServerCA();
  ASSERT_FALSE(err);
  EXPECT_THAT(err.error().Message(),
              ::testing::StartsWith("could not fetch the Puppet server's CA: Get \"https://" + down + "/puppet-ca/v1/"));
  EXPECT_TRUE(up.server.Requests().size() == 1u) << "the CA server alone is asked";
  // A CA server out of reach is told about the proxy option, as the probe is.
  EXPECT_THAT(err.error().Message(), ::testing::HasSubstr("give it with --agent-proxy http://HOST:PORT"));

  networkService allDown({.list = down + "," + down});
  EXPECT_THAT(allDown.svc.FetchServerCA().error().Message(),
              ::testing::StartsWith("could not fetch the Puppet server's CA from any of the servers of --server-list: " +
                                    down + ": Get "));
}

// The first agent run goes the way the agent's service will: without the
// proxy variables the agent would take over its configuration.
TEST(RunAgent, WithoutTheProxyVariablesTheAgentReads) {
  TempDir bin;
  fs::path puppet = bin.Write("puppet", "#!/bin/sh\necho \"[$http_proxy|$HTTP_PROXY|$no_proxy|$NO_PROXY|$https_proxy]\"\n");
  fs::permissions(puppet, fs::perms::owner_all);
  env::Scoped path("PATH", bin.path().string() + ":" + env::Get("PATH"));
  TempDir out;
  int fd = ::open((out.path() / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  auto runner = std::make_shared<shell::scriptRunner>(fd);
  networkService s({});
  s.svc.runner = runner;
  {
    env::Scoped a("http_proxy", "http://a:1"), b("HTTP_PROXY", "http://b:2"), n("NO_PROXY", "x"),
        h("https_proxy", "http://c:3");
    auto recording = std::make_shared<RecordingRunner>();
    Service recorded = s.svc;
    recorded.runner = recording;
    (void)recorded.RunAgent(false, "noop", "master");
    EXPECT_THAT(recording->commands(),
                ElementsAre("env -u http_proxy -u HTTP_PROXY -u NO_PROXY puppet agent -t --noop --detailed-exitcodes "
                            "--environment master"));
    EXPECT_TRUE(s.svc.RunAgent(false, "noop", "").Accepted());
  }
  ::close(fd);
  EXPECT_EQ(ReadFile(out.path() / "out"), "[||||http://c:3]\n");
  // Nothing set: the plain command line.
  auto recording = std::make_shared<RecordingRunner>();
  s.svc.runner = recording;
  (void)s.svc.RunAgent(false, "noop", "");
  EXPECT_THAT(recording->commands(), ElementsAre("puppet agent -t --noop --detailed-exitcodes"));
}

// ---------------------------------------------------------------------------
// The SSL directory against a CA server and a server list.

TEST(InspectSSLDir, TheCAServersOfOldAndNew) {
  auto ca = fenwarde::testing::MakeCA("Puppet CA");
  auto other = *certs::ParseCABundle(fenwarde::testing::MakeCA("another CA").certPem);
  const std::string issued = "the certificate of node1.example.test was issued for the Puppet server ";
  struct Case {
    const char* name;
    std::string oldConf;  // [main] of the old puppet.conf
    given g;
    std::string server;
    std::vector<std::string> problems;
    std::string keep;  // how SSLDirError says to keep the directory
  } cases[] = {
      {"the same CA server, another compile server", "server = old.example\nca_server = ca.example\n",
       {.ca = "ca.example"}, "new.example", {}, ""},
      {"the old CA server is in the new list", "server = ca.example\n", {.list = "new.example,ca.example"}, "",
       {}, ""},
      {"an old list shares a server with the new one", "server_list = a.example,b.example\n",
       {.list = "b.example,c.example"}, "", {}, ""},
      {"another CA server", "server = old.example\nca_server = ca.example\n", {.ca = "ca2.example"}, "new.example",
       {issued + "ca.example (puppet.conf names it), not ca2.example"},
       "; to keep it with the CA server ca.example, give --ca-server ca.example"},
      {"the old server, now with another CA server", "server = old.example\n", {.ca = "ca2.example"}, "old.example",
       {issued + "old.example (puppet.conf names it), not ca2.example"}, ""},
      {"a new list without the old server", "server = old.example\n", {.list = "a.example,b.example"}, "",
       {issued + "old.example (puppet.conf names it), not a.example"},
       "; to keep it with old.example, give --puppet-server old.example"},
  };
  for (const auto& c : cases) {
    networkService s(c.g, c.server.empty() ? "puppet.example.test" : c.server);
    fenwarde::testing::CertOptions o;
    o.commonNames = {kNode};
    auto mine = fenwarde::testing::MakeCert(o, &ca);
    s.dir.Write("ssl/certs/" + std::string(kNode) + ".pem", mine.certPem);
    s.dir.Write("ssl/private_keys/" + std::string(kNode) + ".pem", mine.keyPem);
    s.dir.Write("ssl/certs/ca.pem", ca.certPem);
    s.dir.Write("puppet.conf", "[main]\n" + c.oldConf + "certname = " + kNode + "\n");
    SSLDirState st = s.svc.InspectSSLDir(s.svc.network.servers.front(), std::nullopt, false);
    EXPECT_EQ(st.problems, c.problems) << c.name;
    if (!c.problems.empty()) {
      EXPECT_THAT(s.svc.SSLDirError(st).Message(), ::testing::EndsWith("deleted)" + c.keep)) << c.name;
    }
    // Whatever the names, a CA server whose CA is the agent's own is fine.
    auto same = *certs::ParseCABundle(ca.certPem);
    EXPECT_THAT(s.svc.InspectSSLDir(s.svc.network.servers.front(), same, false).problems, IsEmpty()) << c.name;
    EXPECT_FALSE(s.svc.InspectSSLDir(s.svc.network.servers.front(), other, false).problems.empty()) << c.name;
  }
}

}  // namespace
}  // namespace fenwarde::puppet
