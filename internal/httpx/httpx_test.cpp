#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "internal/core/env.h"
#include "internal/core/text.h"
#include "internal/httpx/client.h"
#include "internal/httpx/keypair.h"
#include "internal/httpx/proxy.h"
#include "internal/httpx/response.h"
#include "internal/httpx/retry.h"
#include "internal/interrupt/interrupt.h"
#include "tests/support/https_server.h"
#include "tests/support/support.h"

namespace fenwarde::httpx {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using fenwarde::testing::ClientCertMode;
using fenwarde::testing::HttpsServer;
using fenwarde::testing::SilentServer;
using fenwarde::testing::TestPKI;

// Every test trusts only its own CA and runs without proxies from the host.
class HttpxTest : public ::testing::Test {
 protected:
  TestPKI pki;
  fenwarde::testing::TrustOnly trust{pki};
};

std::string headerOf(const Response& r, std::string_view name) {
  for (const auto& [k, v] : r.Headers) {
    if (k == name) return v;
  }
  return "";
}

TEST_F(HttpxTest, PlainGetReturnsStatusHeadersAndBody) {
  HttpsServer server(pki);
  server.SetHandler([](const fenwarde::testing::SeenRequest&, httplib::Response& res) {
    res.status = 418;
    res.set_header("X-Answer", "42");
    res.set_content("short and stout", "text/plain");
  });
  auto r = Do(PlainRequest("GET", server.URL("/teapot?x=1")));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->StatusCode, 418);
  EXPECT_EQ(r->Body, "short and stout");
  EXPECT_EQ(headerOf(*r, "X-Answer"), "42");
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/teapot?x=1");
  EXPECT_FALSE(seen[0].clientCert);
  EXPECT_FALSE(seen[0].HasHeader("Content-Type"));
}

TEST_F(HttpxTest, PutWithoutBodySendsAnEmptyOneAndNoContentType) {
  HttpsServer server(pki);
  auto r = Do(PlainRequest("PUT", server.URL("/p")));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].Header("Content-Length"), "0");
  EXPECT_FALSE(seen[0].HasHeader("Content-Type"));
  EXPECT_FALSE(seen[0].HasHeader("Expect"));
}

TEST_F(HttpxTest, CertificateRequestPresentsTheKeyPairOverHTTP11) {
  HttpsServer server(pki, ClientCertMode::Required);
  auto files = pki.WriteClientCert("agent", "node1.example.net");
  auto kp = LoadKeyPair(files.cert, files.key);
  ASSERT_TRUE(kp.has_value()) << kp.error().Message();
  auto req = CertificateRequest("PUT", server.URL("/report"), *kp);
  req.body = R"({"a":1})";
  req.headers = {{"Content-Type", "application/json"}};
  auto r = Do(req);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].clientCert);
  EXPECT_EQ(seen[0].clientCertCN, "node1.example.net");
  EXPECT_EQ(seen[0].version, "HTTP/1.1");
  EXPECT_EQ(seen[0].body, R"({"a":1})");
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
}

TEST_F(HttpxTest, UntrustedServerFailsNamingMethodAndURL) {
  TestPKI other;
  HttpsServer server(other);
  auto r = Do(PlainRequest("GET", server.URL("/x")));
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), StartsWith("Get \"" + server.URL("/x") + "\": SSL certificate problem: "));
  EXPECT_TRUE(server.Requests().empty());
}

// The trusted roots are kept between requests, and read again once the
// bundle has changed: a CA added by the host counts from the next request.
TEST_F(HttpxTest, ChangedBundleIsReadAgain) {
  TestPKI other;
  fenwarde::testing::TempDir dir;
  auto bundle = dir.Write("bundle.pem", pki.ca().certPem);
  env::Scoped trust("SSL_CERT_FILE", bundle.string());
  // A server of its own for every request, so that no connection is reused.
  auto trusted = [](const TestPKI& serverPKI) {
    HttpsServer server(serverPKI);
    return Do(PlainRequest("GET", server.URL("/"))).has_value();
  };
  EXPECT_TRUE(trusted(pki));
  EXPECT_FALSE(trusted(other));
  EXPECT_TRUE(trusted(pki));
  // Replaced whole, as package tools do.
  auto next = dir.Write("bundle.pem.new", pki.ca().certPem + other.ca().certPem);
  std::filesystem::rename(next, bundle);
  EXPECT_TRUE(trusted(other));
  EXPECT_TRUE(trusted(pki));
  // Rewritten in place.
  fenwarde::testing::WriteFile(bundle, other.ca().certPem);
  EXPECT_FALSE(trusted(pki));
  EXPECT_TRUE(trusted(other));
}

TEST_F(HttpxTest, ProbeSkipsVerification) {
  TestPKI other;
  HttpsServer server(other);
  auto r = Do(ProbeRequest("GET", server.URL("/status")));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->StatusCode, 200);
}

TEST_F(HttpxTest, BodyAboveTheLimitFails) {
  HttpsServer server(pki);
  server.Reply(200, std::string(5000, 'x'), "text/plain");
  auto req = PlainRequest("GET", server.URL("/big"));
  req.maxBodyBytes = 4096;
  auto r = Do(req);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "Get \"" + server.URL("/big") + "\": response body larger than 4096 bytes");

  req.maxBodyBytes = 5000;
  auto ok = Do(req);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->Body.size(), 5000u);
}

TEST_F(HttpxTest, SinkReceivesTheBodyAndCanStopIt) {
  HttpsServer server(pki);
  server.Reply(200, std::string(100000, 'y'), "application/octet-stream");
  std::string got;
  auto req = PlainRequest("GET", server.URL("/file"));
  req.maxBodyBytes = 10;  // not applied to a sink
  req.sink = [&](std::string_view chunk) {
    got.append(chunk);
    return Error();
  };
  auto r = Do(req);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(got, std::string(100000, 'y'));
  EXPECT_TRUE(r->Body.empty());

  Error full("no space left on device");
  req.sink = [&](std::string_view) { return full; };
  auto failed = Do(req);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "Get \"" + server.URL("/file") + "\": no space left on device");
  EXPECT_TRUE(failed.error().Is(full));
}

TEST_F(HttpxTest, OverallLimitEndsAHangingExchange) {
  SilentServer silent;
  auto req = ProbeRequest("PUT", silent.URL("/ping"));
  req.totalTimeout = std::chrono::milliseconds(150);
  auto r = Do(req);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "Put \"" + silent.URL("/ping") + "\": could not connect within 150 ms");
}

// A stop signal ends a request that waits for an answer (with no limit of
// its own here), and no request starts afterwards, except the failure
// notice of the stopped install, which only a second signal stops.
TEST_F(HttpxTest, AStopSignalEndsAndForbidsRequests) {
  interrupt::ResetForTesting();
  SilentServer silent;
  auto hanging = PlainRequest("GET", silent.URL("/verify"));
  hanging.connectTimeout = std::chrono::milliseconds(0);
  std::thread t([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    interrupt::Deliver(SIGINT);
  });
  auto r = Do(hanging);
  t.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "interrupted by SIGINT");

  HttpsServer server(pki);
  server.Reply(200, "{}");
  EXPECT_EQ(Do(PlainRequest("GET", server.URL("/other"))).error().Message(), "interrupted by SIGINT");
  EXPECT_TRUE(server.Requests().empty());
  auto notice = PlainRequest("PUT", server.URL("/failure"));
  notice.sentWhenStopping = true;
  auto sent = Do(notice);
  ASSERT_TRUE(sent.has_value()) << sent.error().Message();
  EXPECT_EQ(server.Requests().size(), 1u);

  interrupt::Deliver(SIGINT);
  EXPECT_EQ(Do(notice).error().Message(), "interrupted by SIGINT");
  EXPECT_EQ(server.Requests().size(), 1u);
  interrupt::ResetForTesting();
}

TEST_F(HttpxTest, ConnectLimitCoversTheHandshake) {
  SilentServer silent;
  auto req = PlainRequest("GET", silent.URL("/"));
  req.connectTimeout = std::chrono::milliseconds(150);
  auto r = Do(req);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "Get \"" + silent.URL("/") + "\": could not connect within 150 ms");
}

TEST_F(HttpxTest, ErrorsShowTheURLWithoutItsQuery) {
  SilentServer closedSoon;
  // Without urlInErrors as well: no query and no user information is shown.
  for (std::string url : {"https://localhost:1/x?token=SECRET-MARKER", "https://u:SECRET-MARKER@localhost:1/x",
                          "https://SECRET-MARKER@localhost:1/x#SECRET-MARKER"}) {
    auto r = Do(PlainRequest("GET", url));
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().Message(), StartsWith("Get \"https://localhost:1/x\": ")) << url;
    EXPECT_THAT(r.error().Message(), Not(HasSubstr("SECRET"))) << url;
  }

  Error parse = ValidateURL("https://local host/x?token=SECRET-MARKER", "https://local host/x");
  EXPECT_THAT(parse.Message(), StartsWith("parse \"https://local host/x\": "));
  EXPECT_THAT(parse.Message(), Not(HasSubstr("SECRET")));
  EXPECT_FALSE(ValidateURL("https://localhost:8443/api/x?token=a+b%26").operator bool());
}

// https only, in the request layer itself: a request for another scheme is
// refused before anything is sent; only the probe takes the URL's scheme.
TEST_F(HttpxTest, OnlyHttpsUnlessTheRequestSaysOtherwise) {
  httplib::Server plain;
  std::atomic<int> plainRequests{0};
  plain.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++plainRequests;
    res.set_content("clear text", "text/plain");
  });
  int port = plain.bind_to_any_port("127.0.0.1");
  std::thread t([&] { plain.listen_after_bind(); });
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/pkg";
  Request bare;
  bare.url = url;
  for (Request req : {PlainRequest("GET", url), bare}) {
    auto r = Do(req);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "Get \"" + url + "\": only https is allowed");
  }
  auto cert = pki.WriteClientCert("agent", "node1");
  auto kp = LoadKeyPair(cert.cert, cert.key);
  ASSERT_TRUE(kp.has_value());
  EXPECT_FALSE(Do(CertificateRequest("PUT", url, *kp)).has_value());
  EXPECT_EQ(plainRequests.load(), 0);
  auto probe = Do(ProbeRequest("GET", url));
  ASSERT_TRUE(probe.has_value()) << probe.error().Message();
  EXPECT_EQ(probe->StatusCode, 200);
  EXPECT_EQ(plainRequests.load(), 1);
  plain.stop();
  t.join();
}

TEST_F(HttpxTest, ProxyPolicy) {
  HttpsServer server(pki, ClientCertMode::Optional);
  fenwarde::testing::ConnectProxy proxy;
  env::Scoped envProxy("HTTPS_PROXY", proxy.URL());
  auto files = pki.WriteClientCert("agent", "node1");
  auto kp = LoadKeyPair(files.cert, files.key);
  ASSERT_TRUE(kp.has_value());
  const std::string tunnel = "CONNECT localhost:" + std::to_string(server.port()) + " HTTP/1.1";

  // The plain client and the certificate transport go through the
  // environment's proxy ...
  for (const Request& req : {PlainRequest("GET", server.URL("/plain")),
                             CertificateRequest("GET", server.URL("/certificate"), *kp)}) {
    auto r = Do(req);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->StatusCode, 200);
    EXPECT_THAT(r->Headers, ::testing::Not(::testing::Contains(::testing::Key("Proxy-Agent"))));
  }
  EXPECT_EQ(proxy.Requests(), (std::vector<std::string>{tunnel, tunnel}));
  ASSERT_EQ(server.Requests().size(), 2u);
  EXPECT_TRUE(server.Requests()[1].clientCert);
  // ... unless NO_PROXY exempts the host.
  {
    env::Scoped noProxy("NO_PROXY", "localhost");
    auto r = Do(CertificateRequest("GET", server.URL("/direct"), *kp));
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(proxy.Requests().size(), 2u);

    // A proxy given outright is used whatever the environment says.
    fenwarde::testing::ConnectProxy given;
    Request probe = ProbeRequest("GET", server.URL("/status"));
    probe.proxy = ProxyPolicy::Explicit;
    probe.proxyURL = given.URL();
    auto viaGiven = Do(probe);
    ASSERT_TRUE(viaGiven.has_value()) << viaGiven.error().Message();
    EXPECT_EQ(viaGiven->StatusCode, 200) << "the server's answer, not the proxy's to CONNECT";
    EXPECT_EQ(given.Requests(), std::vector<std::string>{tunnel});
  }
  // The probe takes none from the environment.
  auto direct = Do(ProbeRequest("GET", server.URL("/status")));
  ASSERT_TRUE(direct.has_value()) << direct.error().Message();
  EXPECT_EQ(proxy.Requests().size(), 2u);
}

TEST(EnvironmentProxy, NoProxyAsLibcurlReadsIt) {
  struct Case {
    std::string list, host;
    bool exempt;
  } cases[] = {
      {"", "logs.example.test", false},
      {"*", "logs.example.test", true},
      {"*,other", "logs.example.test", false},  // "*" counts only alone
      {"example.test", "example.test", true},
      {"example.test", "logs.example.test", true},
      {".example.test", "logs.example.test", true},
      {".example.test", "example.test", true},
      {"example.test.", "logs.example.test.", true},
      {"EXAMPLE.test", "logs.Example.TEST", true},
      {"ample.test", "logs.example.test", false},
      {"logs.example.test", "example.test", false},
      {"a.test, b.test\tc.test", "c.test", true},
      {"a.test, b.test c.test", "c.test", true},
      {",,a.test,,b.test,", "b.test", true},
      {"10.0.0.0/8", "10.1.2.3", true},
      {"10.0.0.0/8", "11.1.2.3", false},
      {"10.1.2.3", "10.1.2.3", true},
      {"10.1.2.0/24", "10.1.2.200", true},
      {"10.1.2.0/23", "10.1.3.1", true},
      {"10.1.2.0/23", "10.1.4.1", false},
      {"10.1.2.3", "10.1.2.30", false},
      {"10.0.0.0/40", "10.0.0.1", false},
      {"fd00::/8", "fd12::1", true},
      {"::1", "::1", true},
      {"fd00::/8", "fe80::1", false},
      {"example.test", "10.1.2.3", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NoProxyExempts(c.list, c.host), c.exempt) << "no_proxy " << text::Quote(c.list) << ", host " << c.host;
  }
}

TEST(EnvironmentProxy, VariablesInLibcurlsOrder) {
  const char* names[] = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "http_proxy", "HTTP_PROXY",
                         "no_proxy", "NO_PROXY"};
  struct Case {
    std::vector<std::pair<std::string, std::string>> set;
    std::string proxy, variable;
  } cases[] = {
      {{}, "", ""},
      {{{"http_proxy", "http://p:1"}, {"HTTP_PROXY", "http://p:2"}}, "", ""},  // not for https
      {{{"HTTPS_PROXY", "http://p:2"}, {"all_proxy", "http://p:3"}}, "http://p:2", "HTTPS_PROXY"},
      {{{"https_proxy", "http://p:1"}, {"HTTPS_PROXY", "http://p:2"}}, "http://p:1", "https_proxy"},
      {{{"https_proxy", ""}, {"HTTPS_PROXY", "http://p:2"}}, "http://p:2", "HTTPS_PROXY"},
      {{{"ALL_PROXY", "socks5://p:4"}}, "socks5://p:4", "ALL_PROXY"},
      {{{"https_proxy", "http://p:1"}, {"NO_PROXY", "example.test"}}, "", "https_proxy"},
      {{{"https_proxy", "http://p:1"}, {"no_proxy", "other.test"}, {"NO_PROXY", "example.test"}}, "http://p:1",
       "https_proxy"},
      {{{"https_proxy", "http://p:1"}, {"no_proxy", ""}, {"NO_PROXY", "example.test"}}, "", "https_proxy"},
  };
  for (const auto& c : cases) {
    std::vector<std::unique_ptr<env::Scoped>> scoped;
    for (const char* n : names) scoped.push_back(std::make_unique<env::Scoped>(n, std::nullopt));
    std::string shown;
    for (const auto& [name, value] : c.set) {
      scoped.push_back(std::make_unique<env::Scoped>(name, value));
      shown += name + "=" + value + " ";
    }
    EXPECT_EQ(EnvironmentProxy("logs.example.test"), c.proxy) << shown;
    EXPECT_EQ(EnvironmentProxyVariable(), c.variable) << shown;
  }
}

TEST_F(HttpxTest, RedirectsAreFollowed) {
  HttpsServer server(pki);
  server.SetHandler([&](const fenwarde::testing::SeenRequest& req, httplib::Response& res) {
    if (req.path == "/old") {
      res.status = 302;
      res.set_header("Location", "/new");
    } else {
      res.set_content("moved here", "text/plain");
    }
  });
  auto r = Do(PlainRequest("GET", server.URL("/old")));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->StatusCode, 200);
  EXPECT_EQ(r->Body, "moved here");
}

TEST_F(HttpxTest, RedirectsLeadOnlyToHttps) {
  // A plain-http server on the same host: nothing may reach it.
  httplib::Server plain;
  std::atomic<int> plainRequests{0};
  plain.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++plainRequests;
    res.set_content("package in clear text", "text/plain");
  });
  int plainPort = plain.bind_to_any_port("127.0.0.1");
  std::thread plainThread([&] { plain.listen_after_bind(); });
  std::string clearURL = "http://127.0.0.1:" + std::to_string(plainPort) + "/pkg";

  HttpsServer server(pki);
  server.SetHandler([&](const fenwarde::testing::SeenRequest&, httplib::Response& res) {
    res.status = 301;
    res.set_header("Location", clearURL + "?sig=abc");
  });
  auto r = Do(PlainRequest("GET", server.URL("/pkg")));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "Get \"" + server.URL("/pkg") + "\": refused to follow a redirect to \"" + clearURL +
                                     "\": only https is allowed");

  // With redirects off, the redirect answer itself comes back.
  auto req = PlainRequest("GET", server.URL("/api"));
  req.maxRedirects = 0;
  auto answer = Do(req);
  ASSERT_TRUE(answer.has_value()) << answer.error().Message();
  EXPECT_EQ(answer->StatusCode, 301);
  EXPECT_EQ(server.Requests().size(), 2u);

  plain.stop();
  plainThread.join();
  EXPECT_EQ(plainRequests.load(), 0);
}

TEST_F(HttpxTest, TimeLimitsAreNamedInTheError) {
  // A listener that never completes the handshake.
  SilentServer silent;
  auto connect = PlainRequest("GET", silent.URL("/"));
  connect.connectTimeout = std::chrono::milliseconds(150);
  auto r1 = Do(connect);
  ASSERT_FALSE(r1.has_value());
  EXPECT_EQ(r1.error().Message(), "Get \"" + silent.URL("/") + "\": could not connect within 150 ms");

  // A server that takes the request and does not answer.
  HttpsServer slow(pki);
  std::atomic<bool> release{false};
  slow.SetHandler([&](const fenwarde::testing::SeenRequest&, httplib::Response&) {
    for (int i = 0; i < 100 && !release.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
  auto answer = PlainRequest("GET", slow.URL("/verify?token=SECRET"));
  answer.urlInErrors = slow.URL("/verify");
  answer.totalTimeout = std::chrono::milliseconds(200);
  auto r2 = Do(answer);
  release = true;
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().Message(), "Get \"" + slow.URL("/verify") + "\": did not answer within 200 ms");
}

// A 200 whose body then trickles: one byte every 100 ms until released.
void trickle(HttpsServer& server, std::atomic<bool>& release) {
  server.SetHandler([&](const fenwarde::testing::SeenRequest&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [&](size_t, httplib::DataSink& sink) {
      for (int i = 0; i < 40 && !release.load(); ++i) {
        if (!sink.write("x", 1)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      sink.done();
      return true;
    });
  });
}

TEST_F(HttpxTest, StalledTransferIsAbandoned) {
  HttpsServer server(pki);
  std::atomic<bool> release{false};
  trickle(server, release);
  auto req = PlainRequest("GET", server.URL("/pkg"));
  req.sink = [](std::string_view) { return Error(); };
  req.lowSpeedBytes = 1024;
  req.lowSpeedTime = std::chrono::seconds(1);
  auto r = Do(req);
  release = true;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "Get \"" + server.URL("/pkg") + "\": stalled: less than 1024 bytes/s for 1 s");
}

TEST_F(HttpxTest, ProbeReadsOnlyTheStatus) {
  HttpsServer server(pki);
  std::atomic<bool> release{false};
  trickle(server, release);
  auto req = ProbeRequest("GET", server.URL("/status/v1/services"));
  req.totalTimeout = std::chrono::milliseconds(500);  // far less than the body takes
  auto r = Do(req);
  release = true;
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->StatusCode, 200);
  EXPECT_TRUE(r->Body.empty());
}

TEST_F(HttpxTest, LoadKeyPair) {
  fenwarde::testing::TempDir dir;
  auto good = pki.WriteClientCert("good", "node1");
  auto other = pki.WriteClientCert("other", "node2");
  auto garbage = dir.Write("garbage.pem", "not pem at all\n");
  auto keyOnly = dir.Write("keyonly.pem", fenwarde::testing::ReadFile(good.key));
  std::string missing = (dir.path() / "missing.pem").string();
  struct Case {
    std::string name, cert, key, want;
  } cases[] = {
      {"matching pair", good.cert, good.key, ""},
      {"missing certificate", missing, good.key, "open " + missing + ": no such file or directory"},
      {"missing key", good.cert, missing, "open " + missing + ": no such file or directory"},
      {"key of another certificate", good.cert, other.key, "tls: private key does not match public key"},
      {"certificate not PEM", garbage, good.key, "tls: failed to find any PEM data in certificate input"},
      {"key not PEM", good.cert, garbage, "tls: failed to find any PEM data in key input"},
      {"no certificate block", keyOnly, good.key,
       "tls: failed to find \"CERTIFICATE\" PEM block in certificate input"},
      {"certificate given as key", good.cert, good.cert, "tls: failed to parse private key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = LoadKeyPair(c.cert, c.key);
    if (c.want.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_THAT(r->certChainPem, StartsWith("-----BEGIN CERTIFICATE-----"));
      EXPECT_THAT(r->keyPem, StartsWith("-----BEGIN PRIVATE KEY-----"));
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
}

TEST(ParseResponseTest, HandsOutStatusAndBody) {
  Response r{404, {{"A", "b"}}, "gone"};
  auto p = ParseResponse(std::move(r));
  EXPECT_EQ(p.StatusCode, 404);
  EXPECT_EQ(p.Body, "gone");
  EXPECT_FALSE(p.Err);
}

TEST(OpNameTest, GoStyle) {
  EXPECT_EQ(OpName("GET"), "Get");
  EXPECT_EQ(OpName("PUT"), "Put");
  EXPECT_EQ(OpName("delete"), "Delete");
}

TEST(DurationTextTest, SecondsAndMinutes) {
  EXPECT_EQ(DurationText(std::chrono::milliseconds(250)), "250 ms");
  EXPECT_EQ(DurationText(std::chrono::seconds(60)), "60 s");
  EXPECT_EQ(DurationText(std::chrono::seconds(90)), "90 s");
  EXPECT_EQ(DurationText(std::chrono::minutes(30)), "30 min");
  EXPECT_EQ(DurationText(std::chrono::seconds(1830)), "1830 s");
}

}  // namespace
}  // namespace fenwarde::httpx

namespace fenwarde::httpx {
namespace {

TEST(WithRetries, TransientFailuresOnlyAndWithinTheBudget) {
  auto answer = [](long status) { return [status]() -> Result<Response> { Response r; r.StatusCode = status; return r; }; };
  struct Case {
    std::string name;
    std::function<Result<Response>()> attempt;
    int attempts;
  };
  const std::vector<Case> cases = {
      {"200 is final", answer(200), 1},
      {"404 is final", answer(404), 1},
      {"503 is retried three times", answer(503), 4},
      {"a transient error is retried", [] { return Result<Response>(Fail(Error("Get \"x\": reset", ErrTransient()))); }, 4},
      {"another error is final", [] { return Result<Response>(Fail(Error("Get \"x\": bad certificate"))); }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int n = 0;
    RetryPolicy p;
    p.sleep = [](std::chrono::milliseconds) {};
    (void)WithRetries(p, "the test", [&] {
      ++n;
      return c.attempt();
    });
    EXPECT_EQ(n, c.attempts);
  }
  // No attempt starts once the budget would be passed.
  int n = 0;
  RetryPolicy p;
  p.delays = {std::chrono::milliseconds(20), std::chrono::milliseconds(20), std::chrono::milliseconds(20)};
  p.budget = std::chrono::milliseconds(30);
  (void)WithRetries(p, "the test", [&] {
    ++n;
    return answer(503)();
  });
  EXPECT_EQ(n, 2);
}

}  // namespace
}  // namespace fenwarde::httpx
