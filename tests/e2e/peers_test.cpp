// The sandbox's peers program, run as a child on a free loopback port: routing
// by ALPN, Host and path, the scenario knobs, the client-certificate rule of
// the report endpoint, and the JSON-lines records. Needs no root.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fenwarde/settings.h"
#include "internal/rpc/rpc.h"
#include "tests/support/support.h"

namespace fs = std::filesystem;
using nlohmann::json;
using fenwarde::testing::KeyPair;
using fenwarde::testing::TempDir;

namespace {

std::string hostOf(std::string_view url) {
  url.remove_prefix(url.find("://") + 3);
  return std::string(url.substr(0, url.find_first_of(":/")));
}
std::string pathOf(std::string_view url) {
  url.remove_prefix(url.find("://") + 3);
  auto slash = url.find('/');
  return slash == std::string_view::npos ? "" : std::string(url.substr(slash));
}

const std::string kAPIHost = hostOf(fenwarde::settings::kAPIURL);
const std::string kAPIPath = pathOf(fenwarde::settings::kAPIURL);
const std::string kBetaHost = hostOf(fenwarde::settings::kBetaAPIURL);
const std::string kRepoHost = hostOf(fenwarde::settings::kRepositoryURL);
const std::string kPuppetHost = std::string(fenwarde::settings::kDefaultPuppetServer);

// The peers program on a free port, ended with the object.
class PeersProcess {
 public:
  // Port 0 leaves the choice to the child, which reports the chosen port through the ready file.
  // The certificate files must already be in the directory, and the knobs go after the fixed
  // options.
  PeersProcess(const TempDir& dir, std::vector<std::string> knobs) : dir_(dir) {
    std::vector<std::string> args = {FENWARDE_E2E_PEERS, "--port", "0", "--cert", path("server.pem"), "--key",
                                     path("server.key"), "--agent-ca", path("agent-ca.pem"), "--record",
                                     path("records.jsonl"), "--ready", path("ready"), "--puppet-host",
                                     "puppet.e2e.test"};
    args.insert(args.end(), knobs.begin(), knobs.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      // execv wants a null-terminated array of mutable pointers. They point into the strings of
      // args, so args must stay unchanged until the exec.
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    // A bounded wait for the ready file: start-up, not a timing check.
    for (int i = 0; i < 500 && !fs::exists(path("ready")); ++i) {
      // 500 rounds of 20 ms bound the wait at about 10 seconds, also when the exec failed and no
      // ready file will appear.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    port_ = std::stoi(fenwarde::testing::ReadFile(path("ready")));
  }
  // Waiting after SIGTERM matters as much as the signal: once the destructor returns the child has
  // exited, so whatever it recorded while stopping can be read.
  // AbandonedCallIsRecordedWhenThePeersStop depends on that.
  ~PeersProcess() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  int port() const { return port_; }
  std::string path(const std::string& name) const { return (dir_.path() / name).string(); }

  // Reads the file afresh on each call, so the result is a snapshot in file order. A file that
  // cannot be opened gives an empty vector, while a line that is not complete JSON makes
  // json::parse throw.
  std::vector<json> Records() const {
    std::vector<json> out;
    std::ifstream f(path("records.jsonl"));
    for (std::string line; std::getline(f, line);) out.push_back(json::parse(line));
    return out;
  }

 private:
  // Held by reference, so the directory must outlive the process object. The fixture's dir_ does,
  // since the tests create their peers as locals.
  const TempDir& dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// The two numbers are long because curl_easy_getinfo writes through a long pointer. httpVersion
// holds one of libcurl's CURL_HTTP_VERSION_ constants, not a literal version number.
struct Reply {
  long status = 0;
  long httpVersion = 0;
  std::string body;
};

// libcurl may deliver one body in several pieces, hence the append. Returning anything but the
// byte count received would make libcurl abort the transfer with a write error.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// The tests fill this by position, so reordering the fields silently changes the meaning of every
// row. The target includes the query string, still percent-encoded.
struct Call {
  std::string method;
  std::string host;
  std::string target;
  std::string body;
  bool clientCert = false;
};

Reply send(const PeersProcess& p, const Call& c) {
  CURL* h = curl_easy_init();
  Reply r;
  std::string url = "https://" + c.host + ":" + std::to_string(p.port()) + c.target;
  std::string resolve = c.host + ":" + std::to_string(p.port()) + ":127.0.0.1";
  curl_slist* resolves = curl_slist_append(nullptr, resolve.c_str());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_RESOLVE, resolves);
  curl_easy_setopt(h, CURLOPT_CAINFO, p.path("ca.pem").c_str());
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);  // offers h2 and http/1.1
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, c.method.c_str());
  // POSTFIELDS gives the request a body and CUSTOMREQUEST replaces the POST verb. A PUT takes this
  // branch even when empty, so that it goes out with a zero-length body. libcurl does not copy the
  // data, so c.body has to live until the transfer ends.
  if (!c.body.empty() || c.method == "PUT") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, c.body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(c.body.size()));
  }
  // The files are read when the connection is made, so a test can change the client's identity by
  // overwriting agent.pem and agent.key beforehand.
  if (c.clientCert) {
    curl_easy_setopt(h, CURLOPT_SSLCERT, p.path("agent.pem").c_str());
    curl_easy_setopt(h, CURLOPT_SSLKEY, p.path("agent.key").c_str());
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
  CURLcode rc = curl_easy_perform(h);
  EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc) << " for " << url;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &r.httpVersion);
  // libcurl keeps a pointer to this list instead of copying it, so it can be freed only after the
  // transfer.
  curl_slist_free_all(resolves);
  curl_easy_cleanup(h);
  return r;
}

// Dials the loopback address but has the certificate checked against the API host. Returns the
// call's final status, which the tests compare with what the log server is set to do.
grpc::Status sendLog(const PeersProcess& p, const std::vector<std::pair<std::string, std::string>>& lines) {
  grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = fenwarde::testing::ReadFile(p.path("ca.pem"));
  grpc::ChannelArguments args;
  args.SetSslTargetNameOverride(kAPIHost);
  auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(p.port()), grpc::SslCredentials(ssl), args);
  auto stub = fenwarde::rpc::NewWebteeClient(channel);
  grpc::ClientContext ctx;
  ctx.AddMetadata(std::string(fenwarde::rpc::kCertHeader), "node1.e2e.test");
  ::ReceiveResponse reply;
  auto writer = stub->SendLog(&ctx, &reply);
  for (const auto& [pipe, text] : lines) {
    ::LogLine l;
    // A fixed timestamp keeps the recorded lines comparable with a constant.
    l.set_timestamp(1);
    l.set_pipe(pipe);
    l.set_line(text);
    // A false Write means the stream is already over. Leaving the loop is enough, because Finish
    // still delivers the status that ended it, such as the refusal in RefusingLogServer.
    if (!writer->Write(l)) break;
  }
  writer->WritesDone();
  return writer->Finish();
}

// Two separate authorities are in play: one signs the server certificate and is what the clients
// trust, the other signs agent certificates and is what the peers get as --agent-ca. Mixing them
// up would make the stranger certificate acceptable.
class PeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KeyPair ca = fenwarde::testing::MakeCA("E2E test CA");
    // Each host name the tests call must be listed here, or the client's name check fails before
    // any routing happens.
    KeyPair server = fenwarde::testing::MakeServerCert(ca, {kAPIHost, kBetaHost, kRepoHost, kPuppetHost, "puppet.e2e.test"});
    KeyPair agentCA = fenwarde::testing::MakeCA("E2E agent CA");
    fenwarde::testing::CertOptions agent;
    agent.commonNames = {"node1.e2e.test"};
    KeyPair agentCert = fenwarde::testing::MakeCert(agent, &agentCA);
    KeyPair stranger = fenwarde::testing::MakeCert(agent, &ca);  // same name, wrong issuer
    dir_.Write("ca.pem", ca.certPem);
    dir_.Write("server.pem", server.certPem);
    dir_.Write("server.key", server.keyPem);
    dir_.Write("agent-ca.pem", agentCA.certPem);
    dir_.Write("agent.pem", agentCert.certPem);
    dir_.Write("agent.key", agentCert.keyPem);
    dir_.Write("stranger.pem", stranger.certPem);
    dir_.Write("stranger.key", stranger.keyPem);
  }
  TempDir dir_;
};

TEST_F(PeersTest, RoutesEveryEndpointAndRecordsIt) {
  PeersProcess peers(dir_, {});
  struct Row {
    std::string name;
    Call call;
    long status;
    std::string kind;
  };
  const std::string api = kAPIPath;
  // Requests go out one after another and record i is compared with row i. The checks after the
  // loops also pick records 0, 1, 3 and 4 by number, so new rows belong at the end.
  const std::vector<Row> rows = {
      {"verify", {"GET", kAPIHost, api + "/servers/install-script/verify/certname/node1?token=a+b%26c%2F"}, 200, "verify"},
      {"verify on beta", {"GET", kBetaHost, api + "/servers/install-script/verify/certname/node1?token="}, 200, "verify"},
      {"failure", {"PUT", kAPIHost, api + "/servers/install-script-failure/certname/node1?token="}, 200, "failure"},
      {"report without cert", {"PUT", kAPIHost, api + "/servers/puppet_last_run_report", "{}"}, 401, "report"},
      {"report with agent cert", {"PUT", kAPIHost, api + "/servers/puppet_last_run_report", "{\"a\":1}", true}, 204, "report"},
      {"verify with wrong method", {"POST", kAPIHost, api + "/servers/install-script/verify/certname/n", "x"}, 405, "verify"},
      {"other API path", {"GET", kAPIHost, api + "/servers/ping"}, 404, "api-unknown"},
      {"repository", {"GET", kRepoHost, "/openvox/yum/openvox8/el/9/x86_64/a.rpm"}, 200, "repository"},
      {"status default server", {"GET", kPuppetHost, "/status/v1/services"}, 200, "status"},
      {"status named server", {"GET", "puppet.e2e.test", "/status/v1/services"}, 200, "status"},
      {"status path on the API host", {"GET", kAPIHost, "/status/v1/services"}, 404, "unknown"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Reply r = send(peers, row.call);
    EXPECT_EQ(r.status, row.status);
    // The client offers h2 as well, so this shows that ordinary requests are kept on HTTP/1.1
    // although gRPC shares the port.
    EXPECT_EQ(r.httpVersion, CURL_HTTP_VERSION_1_1);
  }
  auto records = peers.Records();
  // Fatal on a mismatch, since the loop below indexes records by row number.
  ASSERT_EQ(records.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(records[i]["kind"], rows[i].kind);
    EXPECT_EQ(records[i]["status"], rows[i].status);
    EXPECT_EQ(records[i]["method"], rows[i].call.method);
    EXPECT_EQ(records[i]["host"], rows[i].call.host);
    EXPECT_EQ(records[i]["target"], rows[i].call.target);
    EXPECT_EQ(records[i]["body"], rows[i].call.body);
  }
  // The plus becomes a space, %26 becomes & and %2F becomes /, so "a+b%26c%2F" reads "a b&c/".
  // Decoding has to follow the split into parameters, or the decoded & would cut the token short.
  // The query field keeps the raw form.
  EXPECT_EQ(records[0]["params"]["token"], "a b&c/");
  EXPECT_EQ(records[0]["query"], "token=a+b%26c%2F");
  EXPECT_EQ(records[0]["certname"], "node1");
  EXPECT_EQ(records[0]["api"], "production");
  EXPECT_EQ(records[1]["api"], "beta");
  EXPECT_EQ(records[1]["params"]["token"], "");
  EXPECT_EQ(records[3]["client_cert"], false);
  EXPECT_EQ(records[4]["client_cert_cn"], "node1.e2e.test");
  EXPECT_EQ(records[4]["client_cert_verified"], true);
}

// The handshake itself succeeds and the refusal arrives as a 401. The record tells this case from
// a missing certificate: one was presented, but not verified.
TEST_F(PeersTest, ReportRefusesACertificateOfAnotherIssuer) {
  PeersProcess peers(dir_, {});
  fs::copy_file(peers.path("stranger.pem"), peers.path("agent.pem"), fs::copy_options::overwrite_existing);
  fs::copy_file(peers.path("stranger.key"), peers.path("agent.key"), fs::copy_options::overwrite_existing);
  Reply r = send(peers, {"PUT", kAPIHost, kAPIPath + "/servers/puppet_last_run_report", "{}", true});
  EXPECT_EQ(r.status, 401);
  auto records = peers.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["client_cert"], true);
  EXPECT_EQ(records[0]["client_cert_verified"], false);
}

// One stream makes one record holding its lines in sending order, and the empty stderr line must
// survive as an entry of its own.
TEST_F(PeersTest, LogServerBehindTheSameHostAndPort) {
  PeersProcess peers(dir_, {});
  grpc::Status st = sendLog(peers, {{"stdout", "one"}, {"stderr", ""}, {"stdout", "three"}});
  ASSERT_TRUE(st.ok()) << fenwarde::rpc::StatusText(st);
  auto records = peers.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["kind"], "grpc");
  EXPECT_EQ(records[0]["quillmar_cert"], json::array({"node1.e2e.test"}));
  EXPECT_EQ(records[0]["lines"], json::parse(R"([{"line":"one","pipe":"stdout","timestamp":1},
      {"line":"","pipe":"stderr","timestamp":1},{"line":"three","pipe":"stdout","timestamp":1}])"));
}

// The inner scope ends the peers before the file is read. The client's CANCELLED status says
// nothing about whether the server has finished with the call, so reading earlier would be a race.
TEST_F(PeersTest, AbandonedCallIsRecordedWhenThePeersStop) {
  std::string recordFile;
  {
    PeersProcess peers(dir_, {});
    // Copied out because the process object is gone by the time the file is opened.
    recordFile = peers.path("records.jsonl");
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = fenwarde::testing::ReadFile(peers.path("ca.pem"));
    grpc::ChannelArguments args;
    args.SetSslTargetNameOverride(kAPIHost);
    auto channel =
        grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(peers.port()), grpc::SslCredentials(ssl), args);
    auto stub = fenwarde::rpc::NewWebteeClient(channel);
    grpc::ClientContext ctx;
    ctx.AddMetadata(std::string(fenwarde::rpc::kCertHeader), "node1.e2e.test");
    ::ReceiveResponse reply;
    auto writer = stub->SendLog(&ctx, &reply);
    ::LogLine l;
    l.set_pipe("stdout");
    l.set_line("partial");
    writer->Write(l);
    ctx.TryCancel();
    EXPECT_EQ(writer->Finish().error_code(), grpc::StatusCode::CANCELLED);
  }  // the peers stop here, as at the end of a sandbox run
  std::ifstream f(recordFile);
  std::string line;
  ASSERT_TRUE(std::getline(f, line));
  json record = json::parse(line);
  EXPECT_EQ(record["kind"], "grpc");
  EXPECT_EQ(record["cancelled"], true);
}

// The name before the equals sign is the same kind that appears in the records, so "status=503"
// sets the answer of the status endpoint. Endpoints are set independently of each other.
TEST_F(PeersTest, ScenarioKnobs) {
  PeersProcess peers(dir_, {"--status", "verify=401", "--body", R"(verify={"error_text":"bad token"})", "--status",
                            "repository=404", "--status", "status=503", "--log-server", "down"});
  Reply verify = send(peers, {"GET", kAPIHost, kAPIPath + "/servers/install-script/verify/certname/n?token=x"});
  EXPECT_EQ(verify.status, 401);
  EXPECT_EQ(verify.body, R"({"error_text":"bad token"})");
  EXPECT_EQ(send(peers, {"GET", kRepoHost, "/openvox/apt/x.deb"}).status, 404);
  EXPECT_EQ(send(peers, {"GET", kPuppetHost, "/status/v1/services"}).status, 503);
  grpc::Status st = sendLog(peers, {{"stdout", "lost"}});
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
  auto records = peers.Records();
  // A minimum, not an exact count: gRPC may reconnect by itself, and further closed connections
  // could be recorded. Index 3 follows the verify, repository and status requests.
  ASSERT_GE(records.size(), 4u);
  EXPECT_EQ(records[3]["kind"], "grpc-closed");
}

// Unlike "down", this mode lets the call reach the log server, so the client gets a real gRPC
// status and the certificate header is still recorded.
TEST_F(PeersTest, RefusingLogServer) {
  PeersProcess peers(dir_, {"--log-server", "refuse"});
  grpc::Status st = sendLog(peers, {{"stdout", "x"}});
  EXPECT_EQ(st.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  auto records = peers.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["refused"], true);
  EXPECT_EQ(records[0]["quillmar_cert"], json::array({"node1.e2e.test"}));
}

}  // namespace
