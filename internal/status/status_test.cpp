/*
 * Runs Gather against files in a temporary directory and a local HTTPS server acting as the CA,
 * and feeds log text straight to ParseLastInstall. A status test builds a Host, writes puppet.conf
 * and the SSL files, fills the table of CA answers where it needs them, and only then gathers the
 * report, since the files and answers must be in place by that time. It then checks the report's
 * fields, often with the requests the server saw, and in some tests the rendered text and the JSON
 * too. Keys and certificates are made at run time, so expected fingerprints are computed, not
 * written down.
 */
#include "internal/status/status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "internal/certs/fingerprint.h"
#include "tests/support/https_server.h"
#include "tests/support/support.h"

namespace fenwarde::status {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Differs from the fqdn that Host gives the detection, so a report that took its certname from the
// fqdn instead of puppet.conf would fail.
const std::string kName = "node1.example.test";

// A host with an OpenVox agent laid out in a temporary directory, and a
// Puppet server whose CA answers from a table (anything else: 404). The
// server's TLS certificate and the agent's certificates come from the same
// CA, as on a real Puppet server.
struct Host {
  testing::TempDir dir;
  // Must stay declared before server, which is built from it: members are initialized in the order
  // of declaration.
  testing::TestPKI pki;
  testing::HttpsServer server{pki};
  agentinfo::Options detection;
  Options options;
  // Guards answers, which the server's handler reads and answer() writes.
  std::mutex mu;
  // Full request path to HTTP status and body.
  std::map<std::string, std::pair<int, std::string>> answers;

  // Points the all-in-one layout's paths and the marker into the temporary directory, so that an
  // agent installed on the machine running the tests is not read in its place. options.installLog
  // and options.pinnedVersion stay empty, so reports have no last install and no upgrade note
  // unless a test sets them.
  Host() {
    detection.paths.aioProgram = path("opt/puppetlabs/puppet/bin/puppet");
    detection.paths.aioConfDir = path("etc/puppetlabs/puppet");
    detection.paths.aioSSLDir = path("etc/puppetlabs/puppet/ssl");
    detection.pinnedVersion = "8.28.1";
    detection.fqdn = [] { return std::string("fqdn.example.test"); };
    options.allInOneStateDir = path("opt/puppetlabs/puppet/cache/state");
    options.marker = path("etc/kestova/opensource-mode");
    options.requestTimeout = std::chrono::milliseconds(3000);
    // The agent's program only has to be there; its version is handed to Inspect by the tests, not
    // asked of this script.
    dir.Write("opt/puppetlabs/puppet/bin/puppet", "#!/bin/sh\n");
    // The handler keeps a pointer to this Host, so the object must stay where it was built. The
    // mutex member already rules out copying and moving it.
    server.SetHandler([this](const testing::SeenRequest& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      auto it = answers.find(req.path);
      if (it == answers.end()) {
        res.status = 404;
        res.set_content("Not Found", "text/plain");
        return;
      }
      res.status = it->second.first;
      res.set_content(it->second.second, "text/plain");
    });
  }
  // rel must not begin with a slash: joining an absolute path would drop the temporary directory
  // and name the real location on the machine.
  std::string path(const std::string& rel) const { return (dir.path() / rel).string(); }
  // Takes the endpoint without the CA's prefix: "certificate/x" is served at
  // "/puppet-ca/v1/certificate/x". A second call for the same endpoint replaces the first answer.
  void answer(const std::string& endpoint, int status, std::string body) {
    std::lock_guard lock(mu);
    answers["/puppet-ca/v1/" + endpoint] = {status, std::move(body)};
  }
  // puppet.conf as the install writes it, naming the test's server.
  void configure(int port = 0) {
    // Port 0 selects the Host's own server; another value sends the agent elsewhere, as the
    // unreachable test does. Each call writes the whole file anew.
    dir.Write("etc/puppetlabs/puppet/puppet.conf",
              "[main]\nserver = localhost\ncertname = " + kName + "\nmasterport = " +
                  std::to_string(port ? port : server.port()) + "\n");
  }
  void ssl(const std::string& rel, const std::string& pem) { dir.Write("etc/puppetlabs/puppet/ssl/" + rel, pem); }
  // The agent holds a certificate from the CA (and the CA).
  std::string enrol(int validDays = 365) {
    // The certificate is signed by the same CA that the server's TLS certificate comes from, so
    // the ca.pem written below also lets the server be verified. The PEM is returned so that a
    // test can have the CA answer with this very certificate, or put it on a revocation list.
    auto req = testing::MakeRequest(kName);
    std::string cert = testing::SignRequest(req.csrPem, pki.ca(), validDays);
    ssl("certs/" + kName + ".pem", cert);
    ssl("private_keys/" + kName + ".pem", req.keyPem);
    ssl("certs/ca.pem", pki.ca().certPem);
    return cert;
  }
  // Inspects an agent of the same version as the detection's pinned one. Tests that need another
  // version call Inspect and Gather themselves.
  Report gather() {
    return Gather(agentinfo::Inspect({"openvox-agent", "8.28.1-1+ubuntu22.04", "8.28.1"}, false, detection),
                  options);
  }
  // Requests in the order the server recorded them, as "GET /path", including those answered with
  // 404. A connection that fails in the TLS handshake leaves no entry.
  std::vector<std::string> asked() const {
    std::vector<std::string> out;
    for (const auto& r : server.Requests()) out.push_back(r.method + " " + r.path);
    return out;
  }
};

// These paths carry the same prefix that answer() adds; change both together. They are built from
// kName, which must stay defined above them, as globals in one source file are initialized in
// order.
const std::string certPath = "/puppet-ca/v1/certificate/" + kName;
const std::string crlPath = "/puppet-ca/v1/certificate_revocation_list/ca";
const std::string requestPath = "/puppet-ca/v1/certificate_request/" + kName;

TEST(Status, EnrolledTheServersCertificateNotRevoked) {
  Host h;
  h.configure();
  std::string cert = h.enrol();
  // The revocation list names a certificate of another host, so revoked being false means that
  // this certificate was looked for and not found, not merely that the list was empty.
  std::string revokedOther = testing::SignRequest(testing::MakeRequest("old.example.test").csrPem, h.pki.ca());
  h.answer("certificate/" + kName, 200, cert);
  h.answer("certificate_revocation_list/ca", 200, testing::MakeCRL(h.pki.ca(), {revokedOther}));
  Report r = h.gather();
  EXPECT_EQ(r.state, State::Enrolled);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.serverStatus, ServerStatus::Answered);
  ASSERT_TRUE(r.certificate);
  EXPECT_EQ(r.certificate->sha256, *certs::CertificateFingerprint(cert));
  EXPECT_EQ(r.certificate->onServer, "same");
  EXPECT_EQ(r.certificate->revoked, false);
  EXPECT_EQ(r.caSHA256, *certs::CertificateFingerprint(h.pki.ca().certPem));
  EXPECT_EQ(r.mode, "managed");
  EXPECT_EQ(r.certname, kName);
  EXPECT_EQ(r.server, "localhost");
  EXPECT_EQ(r.port, h.server.port());
  // GET requests only, to the CA's unauthenticated endpoints.
  EXPECT_THAT(h.asked(), ElementsAre("GET " + certPath, "GET " + crlPath));
  // The streamed operand is evaluated only when the check fails, so front() is not called on an
  // empty vector.
  EXPECT_TRUE(r.notes.empty()) << r.notes.front();
  EXPECT_FALSE(r.request);
  EXPECT_FALSE(r.disabled);
}

// What the CA says decides between the states; the host's own files come
// first.
TEST(Status, TheCAsAnswersDecide) {
  struct Case {
    const char* name;
    // Sets the host and the CA's answers up.
    std::function<void(Host&)> setup;
    State want;
    int exitStatus;
    // Compared whole and in order, so a request too many fails the case as much as a missing one.
    std::vector<std::string> asked;
  };
  // Wraps a case's setup so that it starts from a configured, enrolled host and receives the
  // agent's certificate. f is captured by copy because the parameter is gone by the time the
  // returned function runs.
  auto withCert = [](std::function<void(Host&, const std::string& cert)> f) {
    return [f](Host& h) {
      h.configure();
      f(h, h.enrol());
    };
  };
  // The same for a host that has sent its request but holds no certificate: the request, its
  // private key and the CA are on disk, and f receives the request to build the CA's answer from.
  auto withRequest = [](std::function<void(Host&, const testing::Request& req)> f) {
    return [f](Host& h) {
      h.configure();
      auto req = testing::MakeRequest(kName);
      h.ssl("certificate_requests/" + kName + ".pem", req.csrPem);
      h.ssl("private_keys/" + kName + ".pem", req.keyPem);
      h.ssl("certs/ca.pem", h.pki.ca().certPem);
      f(h, req);
    };
  };
  std::vector<Case> cases = {
      {"revoked (the CRL names it)", withCert([](Host& h, const std::string& cert) {
         // The CA still returns the agent's own certificate here, so the revocation list alone
         // makes the difference from an enrolled host.
         h.answer("certificate/" + kName, 200, cert);
         h.answer("certificate_revocation_list/ca", 200, testing::MakeCRL(h.pki.ca(), {cert}));
       }),
       State::Revoked, 4, {"GET " + certPath, "GET " + crlPath}},
      {"the server holds another certificate for the name", withCert([](Host& h, const std::string&) {
         // MakeRequest is called afresh, so this certificate has the right name and the right CA
         // but is not the one on the host.
         h.answer("certificate/" + kName, 200, testing::SignRequest(testing::MakeRequest(kName).csrPem, h.pki.ca()));
         h.answer("certificate_revocation_list/ca", 200, testing::MakeCRL(h.pki.ca(), {}));
       }),
       State::CertificateMismatch, 5, {"GET " + certPath, "GET " + crlPath}},
      {"the server holds no certificate for the name", withCert([](Host& h, const std::string&) {
         // The certificate endpoint has no entry and gives 404. That counts as an answer, "none
         // for this name", so the exit status is 5 and not kExitUnreachable.
         h.answer("certificate_revocation_list/ca", 200, testing::MakeCRL(h.pki.ca(), {}));
       }),
       State::CertificateMismatch, 5, {"GET " + certPath, "GET " + crlPath}},
      {"the request waits for the signature", withRequest([](Host& h, const testing::Request& req) {
         // Once the CA returns this same request the question is settled, and the certificate
         // endpoint is not asked.
         h.answer("certificate_request/" + kName, 200, req.csrPem);
       }),
       State::AwaitingSignature, 3, {"GET " + requestPath}},
      {"another request for the name on the server", withRequest([](Host& h, const testing::Request&) {
         // A second request for the same name, not the one on disk: the name alone must not pass
         // for a match.
         h.answer("certificate_request/" + kName, 200, testing::MakeRequest(kName).csrPem);
       }),
       State::CertificateMismatch, 5, {"GET " + requestPath}},
      {"signed, not fetched yet", withRequest([](Host& h, const testing::Request& req) {
         // The request endpoint gives 404, so the certificate is asked for next. It belongs to
         // this request's key, yet the host does not hold it, so the state is still NotEnrolled
         // with exit status 2.
         h.answer("certificate/" + kName, 200, testing::SignRequest(req.csrPem, h.pki.ca()));
       }),
       State::NotEnrolled, 2, {"GET " + requestPath, "GET " + certPath}},
      {"neither request nor certificate on the server", withRequest([](Host&, const testing::Request&) {}),
       State::NotEnrolled, 2, {"GET " + requestPath, "GET " + certPath}},
      {"configured, nothing here, the server holds a certificate for the name",
       [](Host& h) {
         // No enrol() here: the host has neither certificate nor request, nor the CA's
         // certificate. One request for the name is enough to find the conflict, and the
         // revocation list is not fetched.
         h.configure();
         h.answer("certificate/" + kName, 200, testing::SignRequest(testing::MakeRequest(kName).csrPem, h.pki.ca()));
       },
       State::CertificateMismatch, 5, {"GET " + certPath}},
      {"a fresh host: nothing to ask", [](Host&) {}, State::NotEnrolled, 2, {}},
      {"disabled by an administrator", withCert([](Host& h, const std::string& cert) {
         // The CA's answers are those of a healthy host, so the lock alone turns Enrolled into
         // Disabled. The server is asked all the same.
         h.answer("certificate/" + kName, 200, cert);
         h.answer("certificate_revocation_list/ca", 200, testing::MakeCRL(h.pki.ca(), {}));
         h.dir.Write("opt/puppetlabs/puppet/cache/state/agent_disabled.lock",
                     "{\"disabled_message\":\"maintenance until Monday\"}");
       }),
       State::Disabled, 6, {"GET " + certPath, "GET " + crlPath}},
      {"revoked and disabled: the revocation shows", withCert([](Host& h, const std::string& cert) {
         // Both conditions hold at once, which fixes their order: Revoked (4) wins over Disabled
         // (6).
         h.answer("certificate/" + kName, 200, cert);
         h.answer("certificate_revocation_list/ca", 200, testing::MakeCRL(h.pki.ca(), {cert}));
         h.dir.Write("opt/puppetlabs/puppet/cache/state/agent_disabled.lock", "{}");
       }),
       State::Revoked, 4, {"GET " + certPath, "GET " + crlPath}},
  };
  // A new Host for each case keeps files, answers and recorded requests from leaking into the next
  // one.
  for (const auto& c : cases) {
    Host h;
    c.setup(h);
    Report r = h.gather();
    // Compared by name so that a failure prints "revoked" and not a bare enum value.
    EXPECT_EQ(StateName(r.state), StateName(c.want)) << c.name;
    EXPECT_EQ(r.exitStatus, c.exitStatus) << c.name;
    EXPECT_EQ(h.asked(), c.asked) << c.name;
  }
}

// The server cannot be asked: the host's own files still say what they
// say, and the exit status says the server was not heard.
TEST(Status, UnreachableServerLocalFactsStillShown) {
  Host h;
  testing::SilentServer silent;  // accepts and never answers
  // The silent server uses up the whole timeout, so the Host's 3000 ms would only make the test
  // slower.
  h.options.requestTimeout = std::chrono::milliseconds(300);
  h.configure(silent.port());
  h.enrol();
  Report r = h.gather();
  EXPECT_EQ(r.serverStatus, ServerStatus::Unreachable);
  // The state and the exit status part ways here: the files give Enrolled, whose own status is 0,
  // but the unheard server makes it 7.
  EXPECT_EQ(r.state, State::Enrolled);
  EXPECT_EQ(r.exitStatus, kExitUnreachable);
  ASSERT_TRUE(r.serverError);
  EXPECT_THAT(*r.serverError, HasSubstr("certificate/" + kName));
  ASSERT_TRUE(r.certificate);
  EXPECT_FALSE(r.certificate->onServer);
  // Tests that the optional is empty, not that it holds false: an unread revocation list must not
  // be reported as "not revoked". The enrolled test compares with false instead.
  EXPECT_FALSE(r.certificate->revoked);
  auto j = nlohmann::json::parse(EncodeJSON(r));
  EXPECT_EQ(j["server"]["status"], "unreachable");
  EXPECT_EQ(j["state"], "enrolled");
  EXPECT_EQ(j["exit_status"], 7);
  EXPECT_THAT(Render(r), HasSubstr("unreachable"));
}

// A server whose certificate the agent's CA did not issue is not believed.
TEST(Status, TheServerIsVerifiedAgainstTheAgentsCA) {
  Host h;
  h.configure();
  h.enrol();
  // Must follow enrol(), which writes the CA that this replaces.
  h.ssl("certs/ca.pem", testing::MakeCA("Another CA").certPem);
  Report r = h.gather();
  EXPECT_EQ(r.serverStatus, ServerStatus::Unreachable);
  EXPECT_EQ(r.exitStatus, kExitUnreachable);
  // Verification fails during the handshake, before an HTTP request is sent, so the server records
  // nothing.
  EXPECT_TRUE(h.asked().empty());
}

// The agent asks its CA server (ca_server, ca_port) when puppet.conf names
// one; so does status.
TEST(Status, TheCAServerOfPuppetConf) {
  Host h;
  testing::SilentServer compiler;  // the server: never asked
  // Written out here because configure() has no ca_server or ca_port. Both names are localhost, so
  // only the ports tell the two servers apart.
  h.dir.Write("etc/puppetlabs/puppet/puppet.conf",
              "[main]\nserver = localhost\ncertname = " + kName + "\nmasterport = " +
                  std::to_string(compiler.port()) + "\nca_server = localhost\nca_port = " +
                  std::to_string(h.server.port()) + "\n");
  std::string cert = h.enrol();
  h.answer("certificate/" + kName, 200, cert);
  h.answer("certificate_revocation_list/ca", 200, testing::MakeCRL(h.pki.ca(), {}));
  Report r = h.gather();
  EXPECT_EQ(r.state, State::Enrolled);
  EXPECT_EQ(r.exitStatus, 0);
  // The report keeps the port of the agent's server although the requests went to the CA's port.
  EXPECT_EQ(r.port, compiler.port());
  EXPECT_THAT(h.asked(), ElementsAre("GET " + certPath, "GET " + crlPath));
}

// With a server list and no CA server the agent asks its servers in
// order until one answers; so does status. None answering: each is named.
TEST(Status, AServerListIsWalked) {
  Host h;
  testing::SilentServer down;
  h.options.requestTimeout = std::chrono::milliseconds(300);
  // Replaces puppet.conf, so the second list below takes effect on the same Host.
  auto list = [&](const std::string& servers) {
    h.dir.Write("etc/puppetlabs/puppet/puppet.conf",
                "[main]\nserver_list = " + servers + "\ncertname = " + kName + "\n");
  };
  // The silent server comes first: the walk must time out on it and go on to the one that answers.
  list("localhost:" + std::to_string(down.port()) + ",localhost:" + std::to_string(h.server.port()));
  std::string cert = h.enrol();
  h.answer("certificate/" + kName, 200, cert);
  h.answer("certificate_revocation_list/ca", 200, testing::MakeCRL(h.pki.ca(), {}));
  Report r = h.gather();
  EXPECT_EQ(r.serverStatus, ServerStatus::Answered);
  EXPECT_EQ(r.state, State::Enrolled);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_THAT(h.asked(), ElementsAre("GET " + certPath, "GET " + crlPath));
  // A server passed over on the way to one that answers leaves no note.
  EXPECT_TRUE(r.notes.empty()) << r.notes.front();

  testing::SilentServer alsoDown;
  // The Host's server is still running but no longer listed, so it cannot rescue this walk.
  list("localhost:" + std::to_string(down.port()) + ",localhost:" + std::to_string(alsoDown.port()));
  r = h.gather();
  EXPECT_EQ(r.serverStatus, ServerStatus::Unreachable);
  EXPECT_EQ(r.exitStatus, kExitUnreachable);
  ASSERT_TRUE(r.serverError);
  EXPECT_THAT(*r.serverError, HasSubstr(std::to_string(down.port())));
  EXPECT_THAT(*r.serverError, HasSubstr(std::to_string(alsoDown.port())));
}

// The agent's proxy (http_proxy_host, http_proxy_port) carries the
// requests to its CA, as it carries the agent's own.
TEST(Status, ThroughTheAgentsProxy) {
  Host h;
  testing::ConnectProxy proxy;
  // The server's name lies under the reserved .test domain and is not expected to resolve, so the
  // request can arrive only if the proxy is given the name and makes the connection. The port is
  // that of the Host's server.
  h.dir.Write("etc/puppetlabs/puppet/puppet.conf",
              "[main]\nserver = puppet.example.test\ncertname = " + kName + "\nmasterport = " +
                  std::to_string(h.server.port()) + "\nhttp_proxy_host = 127.0.0.1\nhttp_proxy_port = " +
                  std::to_string(proxy.port()) + "\n");
  // A request waiting for the CA (the agent has no CA yet: nothing to verify
  // the server against).
  auto req = testing::MakeRequest(kName);
  h.ssl("certificate_requests/" + kName + ".pem", req.csrPem);
  h.ssl("private_keys/" + kName + ".pem", req.keyPem);
  h.answer("certificate_request/" + kName, 200, req.csrPem);
  Report r = h.gather();
  EXPECT_EQ(r.state, State::AwaitingSignature);
  EXPECT_THAT(h.asked(), ElementsAre("GET " + requestPath));
  // Exactly one CONNECT, carrying the name as puppet.conf has it, not a resolved address.
  EXPECT_THAT(proxy.Requests(),
              ElementsAre("CONNECT puppet.example.test:" + std::to_string(h.server.port()) + " HTTP/1.1"));
}

TEST(Status, OfflineAsksNothing) {
  Host h;
  h.options.offline = true;
  h.configure();
  h.enrol();
  Report r = h.gather();
  EXPECT_EQ(r.state, State::Enrolled);
  // Not asking is not a failure: the exit status is the state's own 0, not the 7 of an unreachable
  // server.
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.serverStatus, ServerStatus::NotAsked);
  EXPECT_TRUE(h.asked().empty());
}

// The agent's version beside the pinned one, and whether the install
// upgrades it in place.
TEST(Status, TheVersionBesideThePinnedOne) {
  struct row {
    std::string package, version, upstream;
    bool upgrade;
    // A trailing line feed pins the end of the line: "pinned 8.28.1\n" fails if ": newer" or ":
    // upgrade available" follows the version.
    std::string shown;
  };
  // 8.10.0 and 7.34.0 are older than 8.28.1 and can be upgraded; the equal and the newer version
  // cannot. puppet-agent 7.28.0 is older too but is not OpenVox, so nothing is offered.
  const row rows[] = {
      {"openvox-agent", "8.10.0-1+ubuntu22.04", "8.10.0", true,
       "OpenVox agent 8.10.0 (package openvox-agent, the all-in-one layout), pinned 8.28.1: upgrade available"},
      {"openvox-agent", "7.34.0-1+ubuntu22.04", "7.34.0", true,
       "OpenVox agent 7.34.0 (package openvox-agent, the all-in-one layout), pinned 8.28.1: upgrade available"},
      {"openvox-agent", "8.28.1-1+ubuntu22.04", "8.28.1", false,
       "OpenVox agent 8.28.1 (package openvox-agent, the all-in-one layout), pinned 8.28.1\n"},
      {"openvox-agent", "8.30.0-1+ubuntu22.04", "8.30.0", false,
       "OpenVox agent 8.30.0 (package openvox-agent, the all-in-one layout), pinned 8.28.1: newer\n"},
      {"puppet-agent", "7.28.0-1jammy", "7.28.0", false,
       "Puppet agent 7.28.0 (package puppet-agent, the all-in-one layout), pinned 8.28.1\n"},
  };
  for (const auto& w : rows) {
    Host h;
    h.options.offline = true;
    h.options.pinnedVersion = "8.28.1";
    h.configure();
    h.enrol();
    Report r = Gather(agentinfo::Inspect({w.package, w.version, w.upstream}, false, h.detection), h.options);
    EXPECT_EQ(r.upgradeAvailable, w.upgrade) << w.version;
    EXPECT_EQ(r.state, State::Enrolled) << w.version;
    EXPECT_THAT(Render(r), HasSubstr(w.shown)) << w.version;
    auto j = nlohmann::json::parse(EncodeJSON(r));
    // The JSON gives the package's full version, such as 8.10.0-1+ubuntu22.04, while the rendered
    // line and the note use the upstream 8.10.0.
    EXPECT_EQ(j["agent"]["version"], w.version);
    EXPECT_EQ(j["agent"]["pinned_version"], "8.28.1");
    EXPECT_EQ(j["agent"]["upgrade_available"], w.upgrade) << w.version;
    const std::string note = "OpenVox agent " + w.upstream +
                             " is older than the pinned 8.28.1: fenwarde-install upgrades it in place, keeping its "
                             "certificate";
    // Checks both directions: the note is there when an upgrade is expected and absent when it is
    // not.
    EXPECT_EQ(std::find(r.notes.begin(), r.notes.end(), note) != r.notes.end(), w.upgrade) << w.version;
  }
  // Without a pinned version (not given): nothing said of it.
  Host h;
  // options.pinnedVersion stays empty while the detection still has 8.28.1, so the report must
  // take the pinned version from the status options.
  h.options.offline = true;
  h.configure();
  h.enrol();
  Report r = Gather(agentinfo::Inspect({"openvox-agent", "8.10.0-1", "8.10.0"}, false, h.detection), h.options);
  EXPECT_FALSE(r.upgradeAvailable);
  EXPECT_EQ(nlohmann::json::parse(EncodeJSON(r))["agent"]["pinned_version"], nullptr);
}

// The facts besides the state: expiry, the last run, the lock's message,
// the mode.
TEST(Status, ExpiryLastRunLockAndMode) {
  Host h;
  h.options.offline = true;
  h.configure();
  // Ten days lie within kExpiryWarningDays (30), so the certificate gets its note.
  h.enrol(10);
  h.dir.Write("etc/kestova/opensource-mode", "This node was set up without an Kestova token.\n");
  h.dir.Write("opt/puppetlabs/puppet/cache/state/agent_disabled.lock",
              "{\"disabled_message\":\"maintenance\\nuntil Monday\"}");
  // Two resources with one noop event each make the 2 pending changes, although the run's own
  // status is "unchanged".
  h.dir.Write("opt/puppetlabs/puppet/cache/state/last_run_report.yaml",
              "--- !ruby/object:Puppet::Transaction::Report\ntime: '2030-03-16T10:00:00.000000000+00:00'\n"
              "status: unchanged\nenvironment: production\nresource_statuses:\n"
              "  File[/tmp/a]:\n    events:\n    - status: noop\n  File[/tmp/b]:\n    events:\n    - status: noop\n");
  Report r = h.gather();
  EXPECT_EQ(r.state, State::Disabled);
  EXPECT_EQ(r.mode, "opensource");
  ASSERT_TRUE(r.certificate);
  // Only whole days count: once a moment has passed since signing, slightly less than 10 days
  // remain, which gives 9.
  EXPECT_TRUE(r.certificate->daysLeft == 9 || r.certificate->daysLeft == 10) << r.certificate->daysLeft;
  ASSERT_FALSE(r.notes.empty());
  EXPECT_THAT(r.notes[0], HasSubstr("the certificate of " + kName + " expires on "));
  EXPECT_EQ(r.disabledMessage, "maintenance\nuntil Monday");
  ASSERT_TRUE(r.lastRun);
  EXPECT_EQ(r.lastRun->time, "2030-03-16T10:00:00.000000000+00:00");
  EXPECT_EQ(r.lastRun->status, "unchanged");
  EXPECT_EQ(r.lastRun->environment, "production");
  EXPECT_EQ(r.lastRun->pendingChanges, 2);
  std::string shown = Render(r);
  EXPECT_THAT(shown, HasSubstr("2030-03-16T10:00:00.000000000+00:00, unchanged, environment production, 2 pending "
                               "changes"));
  // The administrator's message on one line.
  EXPECT_THAT(shown, HasSubstr("maintenanceuntil Monday"));
  // The JSON keeps the line feed of the administrator's message, which the rendered list drops.
  auto j = nlohmann::json::parse(EncodeJSON(r));
  EXPECT_EQ(j["disabled"]["message"], "maintenance\nuntil Monday");
  EXPECT_EQ(j["last_run"]["pending_changes"], 2);
  // Offline, what the CA holds is unknown, and unknown is encoded as null.
  EXPECT_EQ(j["certificate"]["on_server"], nullptr);
}

// The last install the install log records, and how it ended.
TEST(ParseLastInstall, Table) {
  // Each record ends in its own line feed, so adding the strings gives a log of one record per
  // line. The times t1 and t2 show which start was taken, and the plain t of the other records
  // must never appear as the result.
  const std::string started = R"({"time":"t1","level":"INFO","msg":"install started","arguments":"--yes"})" "\n";
  const std::string startedAgain = R"({"time":"t2","level":"INFO","msg":"install started"})" "\n";
  const std::string ok = R"({"time":"t","level":"INFO","msg":"install ended","exit_status":0})" "\n";
  const std::string failed = R"({"time":"t","level":"INFO","msg":"install ended","exit_status":1})" "\n";
  const std::string record = R"({"time":"t","level":"INFO","msg":"command finished","command":"apt update"})" "\n";
  // found tells "no install recorded" from an install whose end is unknown: the latter has a time
  // but no exit status. In "cut short" the first install's 0 must not carry over to the second, so
  // t2 comes with nothing.
  struct Case {
    const char* name;
    std::string log;
    bool found;
    std::optional<std::string> time;
    std::optional<int> exitStatus;
  } cases[] = {
      {"empty", "", false, std::nullopt, std::nullopt},
      {"ended with 0", started + record + ok, true, "t1", 0},
      {"the last one counts", started + ok + startedAgain + failed, true, "t2", 1},
      {"cut short", started + ok + startedAgain + record, true, "t2", std::nullopt},
      {"an end without its start", ok, false, std::nullopt, std::nullopt},
      {"a broken line skipped", started + R"({"msg":"install ended","exit_status":)" "\n" + ok, true, "t1", 0},
      {"an exit status that is not a number", started + R"({"msg":"install ended","exit_status":"0"})" "\n", true,
       "t1", std::nullopt},
      {"a command's text is not a record of its own",
       started + R"({"msg":"command finished","command":"echo \"install ended\""})" "\n", true, "t1", std::nullopt},
      {"uninstall records are not installs", started + ok + R"({"msg":"uninstall started"})" "\n", true, "t1", 0},
  };
  for (const auto& c : cases) {
    auto got = ParseLastInstall(c.log);
    ASSERT_EQ(got.has_value(), c.found) << c.name;
    // Where no install is expected there is nothing to dereference below.
    if (!got) continue;
    EXPECT_EQ(got->time, c.time) << c.name;
    EXPECT_EQ(got->exitStatus, c.exitStatus) << c.name;
  }
}

}  // namespace
}  // namespace fenwarde::status
