/*
 * Drives the kestova client against HTTPS servers started in the test process and checks what each
 * call sends, returns, prints and logs. A typical test sets the server's next answer, makes one
 * client call, then compares the recorded request, the error or value, the captured stdout and the
 * log records. The token calls are expected to present no client certificate, the other calls to
 * present the agent's. The log buffer and the server's request list both grow during a test, so
 * cases clear the buffer first and look at the last request or compare counts.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <atomic>
#include <sstream>
#include <thread>

#include "absl/time/clock.h"
#include "fenwarde/settings.h"
#include "internal/core/env.h"
#include "internal/core/writer.h"
#include "internal/kestova/client.h"
#include "internal/kestova/internal.h"
#include "internal/logger/logger.h"
#include "tests/support/https_server.h"
#include "tests/support/support.h"

namespace fenwarde::api {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using fenwarde::testing::ClientCertMode;
using fenwarde::testing::HttpsServer;
using fenwarde::testing::SeenRequest;
using fenwarde::testing::SilentServer;
using fenwarde::testing::TestPKI;
using json = nlohmann::json;

// The second label, "acme", is what the window-closing test expects as the customer segment of the
// path, so changing this name changes the expected URLs too.
constexpr const char* kCertname = "node1.acme.example.com";

// A local API: a test CA trusted through SSL_CERT_FILE, the agent's key
// pair in a temp dir, log records captured in debug mode, no proxies.
class ClientTest : public ::testing::Test {
 protected:
  // The logger is process-wide, so it is pointed at a fresh buffer for each test. Debug mode is
  // on, which lets the exact comparisons of messages catch low-level records as well. The
  // certificate is issued for kCertname, which the report test reads back as the client
  // certificate's CN.
  void SetUp() override {
    logs = std::make_shared<StringWriter>();
    logger::InitLogger(logs, true);
    agent = pki.WriteClientCert("agent", kCertname);
  }
  // Undoes the logger setup from SetUp, because that state would otherwise outlive the fixture and
  // its buffer.
  void TearDown() override { logger::InitLogger(nullptr, false); }

  // The report path names a file that does not exist until a test writes it, so the default
  // situation is a host without a report. plainCallTimeout keeps its default of one minute; a test
  // with an API that accepts a request and stays silent has to lower it.
  ClientOptions options() const {
    ClientOptions o;
    o.certPath = agent.cert.string();
    o.keyPath = agent.key.string();
    o.reportPath = (tmp.path() / "last_run_report.yaml").string();
    o.certCallTimeout = std::chrono::milliseconds(3000);
    o.plainConnectTimeout = std::chrono::milliseconds(3000);
    // With no retries, one call means at most one request, which the exact request and record
    // counts rely on.
    o.retry.delays = {};  // one attempt, unless a test asks for retries
    return o;
  }
  std::shared_ptr<KestovaClient> client(const std::string& apiURL, bool notify = true) const {
    return NewKestovaClientWithOptions(apiURL, notify, options());
  }

  // The captured records, each a JSON object.
  std::vector<json> records() const {
    std::vector<json> out;
    std::istringstream in(logs->str());
    std::string line;
    while (std::getline(in, line)) {
      // A line that is not JSON becomes a placeholder record instead of being dropped, so it
      // upsets the count or the message list of the test and its raw text can be seen.
      try {
        out.push_back(json::parse(line));
      } catch (const std::exception&) {
        out.push_back(json{{"msg", "<unparsable record>"}, {"raw", line}});
      }
    }
    return out;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    // A record without "msg" yields an empty string, which still takes a place in the list and so
    // fails an exact comparison.
    for (const auto& r : records()) out.push_back(r.value("msg", ""));
    return out;
  }

  TestPKI pki;
  fenwarde::testing::TempDir tmp;
  TestPKI::Files agent;
  std::shared_ptr<StringWriter> logs;
  // Members are initialised in declaration order, and this one is built from pki, so it has to
  // stay below it. It is also destroyed before pki.
  fenwarde::testing::TrustOnly trust{pki};
};

// Builds the error answer that the client can explain to the user. The data member is null on
// purpose: an object or array there makes the decoder fall back to its fixed message. The inner
// status stays 400 even when a test answers with 401, 404 or 500, so the expected results depend
// on the HTTP status alone.
std::string envelope(const std::string& errorText, const std::string& resolution) {
  return json{{"status", 400}, {"success", false}, {"data", nullptr}, {"message", "m"}, {"resolution", resolution},
              {"error_text", errorText}}
      .dump();
}

// --- the install-token operations -------------------------------------------------

TEST_F(ClientTest, VerifyInstallTokenRequest) {
  // Optional mode accepts a certificate without demanding one, so the clientCert check below shows
  // that the client offered none, not that the server never asked.
  HttpsServer server(pki, ClientCertMode::Optional);
  auto c = client(server.URL("/api"));
  // An Error converts to true when it holds a failure, so EXPECT_FALSE on a call means that it
  // succeeded.
  EXPECT_FALSE(c->VerifyInstallToken({kCertname, "tok-123"}));
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/api/servers/install-script/verify/certname/node1.acme.example.com?token=tok-123");
  EXPECT_FALSE(seen[0].clientCert);
  EXPECT_FALSE(seen[0].HasHeader("Content-Type"));
  EXPECT_TRUE(seen[0].body.empty());
}

// One canned answer with everything the call should leave behind. In the failing cases output and
// logs exclude each other: an answer with a usable envelope is printed and not logged, one without
// is logged and not printed.
struct StatusCase {
  std::string name;
  int status;
  std::string body;
  std::string wantError;   // "" for success
  std::string wantStdout;  // exact
  std::vector<std::string> wantLogs;
};

// For 400, 401 and 406 the client looks for an envelope and otherwise uses a message of its own
// for that status. A 500 is not decoded even when it carries a good envelope. An empty resolution
// keeps its label: "token expired" with no resolution prints "error: token expired, resolution: "
// and a newline.
TEST_F(ClientTest, VerifyInstallTokenStatuses) {
  HttpsServer server(pki);
  StatusCase cases[] = {
      {"200", 200, "", "", "", {}},
      {"400 with envelope", 400, envelope("certname mismatch", "check the certname"), "certname mismatch",
       "error: certname mismatch, resolution: check the certname\n", {}},
      {"400 without envelope", 400, "bad request", "failed to validate install token", "",
       {"failed to validate install token"}},
      {"401 with envelope", 401, envelope("token expired", ""), "token expired",
       "error: token expired, resolution: \n", {}},
      {"401 without envelope", 401, "", "invalid token", "", {"invalid token"}},
      {"406 with envelope", 406, envelope("unknown certname", "enrol first"), "unknown certname",
       "error: unknown certname, resolution: enrol first\n", {}},
      {"406 without envelope", 406, "{}", "invalid token or certname", "", {"invalid token or certname"}},
      {"500 not decoded", 500, envelope("db down", "retry"), "failed to validate install token", "",
       {"failed to validate install token"}},
  };
  auto c = client(server.URL("/api"));
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The buffer is shared by all cases of the loop; without this the message list would also hold
    // the records of earlier cases.
    logs->clear();
    server.Reply(tc.status, tc.body);
    ::testing::internal::CaptureStdout();
    Error e = c->VerifyInstallToken({kCertname, "tok"});
    // The capture ends before the expectations run, since googletest reports failures on stdout
    // and they would be swallowed otherwise.
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(e.Message(), tc.wantError);
    EXPECT_EQ(out, tc.wantStdout);
    EXPECT_EQ(messages(), tc.wantLogs);
  }
  // The records of unexplained answers carry the status and the raw body.
  logs->clear();
  server.Reply(400, "bad request");
  (void)c->VerifyInstallToken({kCertname, "tok"});
  auto r = records();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["level"], "ERROR");
  EXPECT_EQ(r[0]["http_status"], 400);
  EXPECT_EQ(r[0]["response"], "bad request");
  logs->clear();
  server.Reply(503, "x");
  (void)c->VerifyInstallToken({kCertname, "tok"});
  r = records();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["http_status"], 503);
  // Only statuses whose body was examined log it. A 503 goes straight to the fixed message, so its
  // record has the status but no "response".
  EXPECT_FALSE(r[0].contains("response"));
}

// Differs from the token check in two ways: a 204 prints an acknowledgement while a 200 stays
// silent, and the envelope of a 500 is decoded and shown.
TEST_F(ClientTest, NotifyInstallScriptFailure) {
  HttpsServer server(pki);
  auto c = client(server.URL("/api"));
  std::string acknowledged = "\nInstallation setup failed, please contact " + std::string(settings::kSupportEmail) +
                             "\nDon't worry, kestova has the failed logs to analyze it.\n";
  StatusCase cases[] = {
      {"200 silent", 200, "", "", "", {}},
      {"204 acknowledged", 204, "", "", acknowledged, {}},
      {"401 with envelope", 401, envelope("bad token", "ask support"), "bad token",
       "error: bad token, resolution: ask support\n", {}},
      {"401 without envelope", 401, "nope", "invalid token", "", {"invalid token"}},
      {"406 without envelope", 406, "", "invalid token or certname", "", {"invalid token or certname"}},
      {"500 with envelope", 500, envelope("db down", "retry later"), "db down",
       "error: db down, resolution: retry later\n", {}},
      {"500 without envelope", 500, "oops", "failed to notify about script failure to kestova", "",
       {"failed to notify about script failure to kestova"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    logs->clear();
    server.Reply(tc.status, tc.body);
    ::testing::internal::CaptureStdout();
    Error e = c->NotifyInstallScriptFailure({kCertname, ""});
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(e.Message(), tc.wantError);
    EXPECT_EQ(out, tc.wantStdout);
    EXPECT_EQ(messages(), tc.wantLogs);
  }
  auto seen = server.Requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].method, "PUT");
  // An empty token gives an empty query value.
  EXPECT_EQ(seen[0].target, "/api/servers/install-script-failure/certname/node1.acme.example.com?token=");
  // The PUT has no body but still states a length of zero, and it names no content type.
  EXPECT_EQ(seen[0].Header("Content-Length"), "0");
  EXPECT_FALSE(seen[0].HasHeader("Content-Type"));
  EXPECT_FALSE(seen[0].clientCert);

  // With the flag off nothing is sent.
  std::size_t before = server.Requests().size();
  // The disabled client returns success, not an error, so the result alone cannot tell a caller
  // that the notice was skipped. The count is compared with the one taken before because the list
  // still holds the requests of the cases above.
  EXPECT_FALSE(client(server.URL("/api"), false)->NotifyInstallScriptFailure({kCertname, "tok"}));
  EXPECT_EQ(server.Requests().size(), before);
}

// --- the certificate operations ---------------------------------------------------

TEST_F(ClientTest, UpdatePuppetLastRunReport) {
  // In Required mode the server insists on a client certificate, so a successful call also shows
  // that the agent's key pair was loaded and presented.
  HttpsServer server(pki, ClientCertMode::Required);
  auto c = client(server.URL("/api"));

  // No report file: still sent.
  server.Reply(204, "");
  EXPECT_FALSE(c->UpdatePuppetLastRunReport());
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].target, "/api/servers/puppet_last_run_report");
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
  EXPECT_TRUE(seen[0].clientCert);
  EXPECT_EQ(seen[0].clientCertCN, kCertname);
  EXPECT_EQ(seen[0].version, "HTTP/1.1");
  // A missing file is not an error; it is reported through the last flag, with the other fields
  // left empty or false. The body is compared as text, so key order and the absence of spaces are
  // part of the check.
  EXPECT_EQ(seen[0].body,
            R"({"time":"","status":"","transaction_completed":false,"is_last_run_yaml_file_not_present":true})");

  // A report file.
  tmp.Write("last_run_report.yaml",
            "--- !ruby/object:Puppet::Transaction::Report\ntime: '2024-05-01T10:11:12+00:00'\nstatus: unchanged\n"
            "transaction_completed: true\nhost: x\n");
  // The same client picks up the new file, so the report is read at each call and not kept from
  // the first. The Ruby tag on the document and the extra "host" key do not disturb the parsing.
  EXPECT_FALSE(c->UpdatePuppetLastRunReport());
  EXPECT_EQ(server.Requests().back().body,
            R"({"time":"2024-05-01T10:11:12+00:00","status":"unchanged","transaction_completed":true,)"
            R"("is_last_run_yaml_file_not_present":false})");

  // Only 204 is success.
  struct Case {
    std::string name;
    int status;
    std::string body, want;
  } cases[] = {
      {"200 is a failure", 200, "", "failed to inform about latest puppet run status"},
      {"500 with envelope", 500, envelope("report rejected", "update the agent"), "report rejected"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    server.Reply(tc.status, tc.body);
    ::testing::internal::CaptureStdout();
    // The envelope case prints its text, and the capture keeps that out of the test output. Only
    // the returned error matters here.
    Error e = c->UpdatePuppetLastRunReport();
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(e.Message(), tc.want);
  }
}

// A report that exists but cannot be read or parsed stops the call before anything is sent, unlike
// a missing one, which is sent as such. The cause comes back unwrapped in the error, while the log
// message names the step that failed.
TEST_F(ClientTest, UpdatePuppetLastRunReportSendsNothingForABadFile) {
  HttpsServer server(pki);
  auto c = client(server.URL("/api"));
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string want, record;
  } cases[] = {
      {"not a boolean",
       [&] { tmp.Write("last_run_report.yaml", "transaction_completed: sometimes\n"); },
       "yaml: line 1: cannot unmarshal !!str `sometimes` into bool", "failed to unmarshal last run report yaml"},
      {"unreadable",
       [&] {
         // Replaces the file left by the previous case with a directory. Reading a directory fails
         // for every user, root included, which a file with its permissions removed would not
         // guarantee.
         std::filesystem::remove(tmp.path() / "last_run_report.yaml");
         std::filesystem::create_directory(tmp.path() / "last_run_report.yaml");
       },
       "read " + (tmp.path() / "last_run_report.yaml").string() + ": is a directory", "failed to read last run report"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    logs->clear();
    tc.prepare();
    Error e = c->UpdatePuppetLastRunReport();
    EXPECT_EQ(e.Message(), tc.want);
    EXPECT_EQ(messages(), std::vector<std::string>{tc.record});
  }
  // The list covers both cases, so one check at the end is enough.
  EXPECT_TRUE(server.Requests().empty());
}

// The ping only has to reach the API, so a 500 counts as success and leaves no record. Failures
// come from the key pair or the transport, as later tests show.
TEST_F(ClientTest, ServerPingSucceedsWhateverTheStatus) {
  HttpsServer server(pki, ClientCertMode::Required);
  server.Reply(500, "boom");
  auto c = client(server.URL("/api/"));  // a trailing slash doubles the next one
  EXPECT_FALSE(c->ServerPing());
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].target, "/api//servers/ping");
  EXPECT_EQ(seen[0].Header("Content-Length"), "0");
  // Unlike the failure notice, this empty PUT does carry a content type.
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
  EXPECT_TRUE(seen[0].clientCert);
  EXPECT_TRUE(logs->str().empty());
}

TEST_F(ClientTest, ServiceWindowStatus) {
  HttpsServer server(pki, ClientCertMode::Required);
  auto c = client(server.URL("/api"));

  // The fetching call hands back the status and body as they are, even for a 503. Judging the
  // status is left to the caller, which GetServiceWindowStatus does further down.
  server.Reply(503, "maintenance");
  auto raw = c->FetchServiceWindowStatus();
  ASSERT_TRUE(raw.has_value()) << raw.error().Message();
  EXPECT_EQ(raw->StatusCode, 503);
  EXPECT_EQ(raw->Body, "maintenance");

  server.Reply(200, R"({"data":{"is_window_open":true,"window_type":"automatic","linux":{"fenwarde_tag":"blue-green"}}})");
  auto w = c->GetServiceWindowStatus();
  ASSERT_TRUE(w.has_value()) << w.error().Message();
  EXPECT_TRUE(w->IsWindowOpen);
  // The hyphen of the tag "blue-green" is replaced by an underscore, and the tag counts only
  // because the window type is "automatic".
  EXPECT_EQ(w->PuppetEnvironment(), "blue_green");
  auto seen = server.Requests();
  EXPECT_EQ(seen.back().method, "GET");
  EXPECT_EQ(seen.back().target, "/api/window/now");
  EXPECT_TRUE(seen.back().clientCert);

  logs->clear();
  // Two values in one body are refused, although each would decode by itself. The decoder logs
  // first and the calling method adds its own record, hence two messages in this order.
  server.Reply(200, R"({"data":{}} {"data":{}})");
  auto twice = c->GetServiceWindowStatus();
  ASSERT_FALSE(twice.has_value());
  EXPECT_THAT(messages(), ::testing::ElementsAre("failed to parse service window JSON",
                                                 "unable to determine the service window"));

  struct Case {
    std::string name, body, want, out;
  } cases[] = {
      {"envelope", envelope("no window", "create one"), "no window", "error: no window, resolution: create one\n"},
      {"no envelope", "not found", "unexpected non-200 HTTP status code received: 404", ""},
  };
  // A status other than 200 becomes an error: the envelope's text if there is one, otherwise a
  // message that carries the HTTP code.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    server.Reply(404, tc.body);
    ::testing::internal::CaptureStdout();
    auto r = c->GetServiceWindowStatus();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), tc.out);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), tc.want);
  }
}

TEST_F(ClientTest, CloseServiceWindow) {
  HttpsServer server(pki, ClientCertMode::Required);
  auto c = client(server.URL("/api"));
  // These three statuses all count as closed; the 409 further down does not.
  for (int status : {202, 204, 208}) {
    SCOPED_TRACE(status);
    server.Reply(status, "");
    // The date is part of the URL, and midnight may pass during the call. With 2024-05-01 before
    // and 2024-05-02 after, either date is accepted. Both are taken in UTC, which is what an empty
    // zone means here.
    std::string before = absl::FormatTime("%Y-%m-%d", absl::Now(), absl::UTCTimeZone());
    EXPECT_FALSE(c->CloseServiceWindow("manual", kCertname, "", "done \"today\"\n"));
    std::string after = absl::FormatTime("%Y-%m-%d", absl::Now(), absl::UTCTimeZone());
    auto seen = server.Requests().back();
    EXPECT_EQ(seen.method, "PUT");
    EXPECT_THAT(seen.target, ::testing::AnyOf("/api/window/close/customer/acme/certname/node1.acme.example.com/date/" +
                                                  before + "/type/manual",
                                              "/api/window/close/customer/acme/certname/node1.acme.example.com/date/" +
                                                  after + "/type/manual"));
    // Inside the raw string the \n is a backslash and a letter, so this checks that the quotes and
    // the newline of the comment were escaped for JSON. The space after the colon is part of the
    // expected text.
    EXPECT_EQ(seen.body, R"({"comments": "done \"today\"\n"})");
    EXPECT_EQ(seen.Header("Content-Type"), "application/json");
    EXPECT_TRUE(seen.clientCert);
  }

  // Named zones; a certname without a dot leaves the customer segment empty;
  // outside input cannot leave its path segment.
  server.Reply(204, "");
  EXPECT_FALSE(c->CloseServiceWindow("a/b?c#d", "single", "Europe/Oslo", ""));
  EXPECT_FALSE(c->CloseServiceWindow("manual", "single", "Local", ""));
  auto seen = server.Requests();
  // Two calls were made, so the one with the odd window type is second to last. Its date follows
  // Oslo time and not UTC, so only the shape is matched. The empty customer segment shows as a
  // double slash.
  EXPECT_THAT(seen[seen.size() - 2].target, ::testing::MatchesRegex(
                                                "/api/window/close/customer//certname/single/date/"
                                                "[0-9]{4}-[0-9]{2}-[0-9]{2}/type/a%2Fb%3Fc%23d"));

  server.Reply(409, "conflict");
  // The error carries only the status code; the body "conflict" does not appear in it.
  EXPECT_EQ(c->CloseServiceWindow("manual", kCertname, "UTC", "").Message(),
            "incorrect response code received from API: 409");

  // An unknown zone sends nothing.
  logs->clear();
  std::size_t count = server.Requests().size();
  // The first name is well formed but unknown. The other two, one climbing out with ".." and one
  // absolute, are refused as names with a different message, even though such paths may exist on
  // the host.
  for (std::string zone : {"Mars/Olympus_Mons", "../../etc/passwd", "/etc/localtime"}) {
    SCOPED_TRACE(zone);
    Error e = c->CloseServiceWindow("manual", kCertname, zone, "");
    EXPECT_EQ(e.Message(), zone == "Mars/Olympus_Mons" ? "unknown time zone Mars/Olympus_Mons"
                                                        : "time: invalid location name");
    auto r = records().back();
    EXPECT_EQ(r["msg"], "failed to get timezone of provided location");
    EXPECT_EQ(r["location"], zone);
  }
  EXPECT_EQ(server.Requests().size(), count);
}

TEST_F(ClientTest, GetCustomerSettings) {
  HttpsServer server(pki, ClientCertMode::Required);
  auto c = client(server.URL("/api"));
  // Text after the first JSON value is ignored here, whereas a window answer with anything but
  // white space behind it is refused. The absent Puppet server URL does not prevent decoding
  // either.
  server.Reply(200, R"({"data":{"customer_id":"acme","fenwarde":{"prometheus_url":"https://prom"}}} trailing)");
  auto s = c->GetCustomerSettings("acme");
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ(s->CustomerID, "acme");
  ASSERT_TRUE(s->Fenwarde.has_value());
  EXPECT_EQ(s->Fenwarde->PrometheusURL, "https://prom");
  EXPECT_EQ(server.Requests().back().target, "/api/customer/settings/acme");
  EXPECT_EQ(server.Requests().back().method, "GET");

  struct Case {
    std::string name;
    int status;
    std::string body, want, out;
  } cases[] = {
      {"undecodable", 200, R"({"data":"acme"})",
       "failed to decode customer settings: json: cannot unmarshal string into field \"data\" of type CustomerSettings",
       ""},
      {"404 with envelope", 404, envelope("unknown customer", "check the id"), "unknown customer",
       "error: unknown customer, resolution: check the id\n"},
      {"404 without envelope", 404, "", "unexpected status code fetching customer settings: 404", ""},
  };
  // A 200 whose body has the wrong shape fails with a message naming the field and the type found.
  // Other statuses behave as for the window: envelope text first, then a message with the code.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    server.Reply(tc.status, tc.body);
    ::testing::internal::CaptureStdout();
    auto r = c->GetCustomerSettings("acme");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), tc.out);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), tc.want);
  }
}

TEST_F(ClientTest, GetServerEnvironment) {
  HttpsServer server(pki, ClientCertMode::Required);
  auto c = client(server.URL("/api"));
  // The answer names another certname and is followed by a second JSON value, and neither matters:
  // the certname is not compared with the one asked for.
  server.Reply(200, R"({"data":{"certname":"other","environment":"feature/x-1 ü"}})" "\n{}");
  auto env = c->GetServerEnvironment(kCertname);
  ASSERT_TRUE(env.has_value()) << env.error().Message();
  EXPECT_EQ(*env, "feature/x-1 ü");  // not filtered
  EXPECT_EQ(server.Requests().back().target, "/api/servers/environment/certname/node1.acme.example.com");

  logs->clear();
  // The envelope is valid but is neither decoded, printed nor logged; the caller gets just the
  // status in the error and decides what to report.
  server.Reply(404, envelope("not here", "x"));
  ::testing::internal::CaptureStdout();
  auto missing = c->GetServerEnvironment(kCertname);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "unexpected status code fetching the puppet environment: 404");
  EXPECT_TRUE(logs->str().empty());

  server.Reply(200, "<html>");
  auto bad = c->GetServerEnvironment(kCertname);
  ASSERT_FALSE(bad.has_value());
  // Only the prefix is matched, as the rest is the detail of the JSON error.
  EXPECT_THAT(bad.error().Message(), StartsWith("failed to decode the puppet environment: json: "));
}

// The key pair is loaded by the first call that needs it, so creating the client succeeds even
// with unusable files and the error appears at the call.
TEST_F(ClientTest, KeyPairMissingOrMismatchedSendsNothing) {
  auto other = pki.WriteClientCert("other", "other.example.com");
  struct Case {
    std::string name, cert, key, want;
  } cases[] = {
      {"missing", (tmp.path() / "none.pem").string(), agent.key.string(),
       "open " + (tmp.path() / "none.pem").string() + ": no such file or directory"},
      {"mismatched", agent.cert.string(), other.key.string(), "tls: private key does not match public key"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new server for each case starts the connection count at zero. Optional mode lets the token
    // call at the end through without a certificate.
    HttpsServer server(pki, ClientCertMode::Optional);
    ClientOptions o = options();
    o.certPath = tc.cert;
    o.keyPath = tc.key;
    auto c = NewKestovaClientWithOptions(server.URL("/api"), true, o);
    logs->clear();
    EXPECT_EQ(c->ServerPing().Message(), tc.want);
    auto r = records();
    // The one failure is logged at three levels, from loading the files up to the ping itself, and
    // the first two records carry the same error text that the call returns.
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0]["msg"], "failed to load certifcate");
    EXPECT_EQ(r[0]["error"], tc.want);
    EXPECT_EQ(r[0]["cert"], tc.cert);
    EXPECT_EQ(r[0]["key"], tc.key);
    EXPECT_EQ(r[1]["msg"], "failed to load host cert & key pair");
    EXPECT_EQ(r[1]["error"], tc.want);
    EXPECT_EQ(r[2]["msg"], "error occurred while trying to inform kestova about puppet run");
    // Every certificate call fails the same way; the token calls still work.
    EXPECT_FALSE(c->GetServerEnvironment(kCertname).has_value());
    EXPECT_FALSE(c->GetServiceWindowStatus().has_value());
    // The report file does not exist, which alone would not be an error, so this failure comes
    // from the key pair.
    EXPECT_TRUE(c->UpdatePuppetLastRunReport());
    // Connections are counted and not requests, because a certificate call must give up before it
    // even contacts the server.
    EXPECT_EQ(server.Connections(), 0);
    Error plain = c->VerifyInstallToken({kCertname, "tok"});
    EXPECT_FALSE(plain) << plain.Message();
    EXPECT_EQ(server.Connections(), 1);
  }
}

TEST_F(ClientTest, CertificateCallTimesOut) {
  SilentServer silent;
  ClientOptions o = options();
  o.certCallTimeout = std::chrono::milliseconds(200);
  auto c = NewKestovaClientWithOptions(silent.URL("/api"), true, o);
  Error e = c->ServerPing();
  ASSERT_TRUE(e);
  // Transport errors begin with the method and the quoted URL. The remainder describes the timeout
  // and is left open.
  EXPECT_THAT(e.Message(), StartsWith("Put \"" + silent.URL("/api/servers/ping") + "\": "));
  EXPECT_THAT(messages(), ::testing::ElementsAre("failed to make API request to kestova",
                                                 "error occurred while trying to inform kestova about puppet run"));
}

TEST_F(ClientTest, TokenCallsAreBoundedAndFollowNoRedirect) {
  // An API that takes the request and never answers.
  HttpsServer hanging(pki);
  // Atomic because the handler reads it while the test's own thread sets it.
  std::atomic<bool> release{false};
  hanging.SetHandler([&](const fenwarde::testing::SeenRequest&, httplib::Response&) {
    // Waits for at most 150 times 20 ms, so 3 seconds, but ends soon after the flag is set. The
    // upper bound keeps a failing client from blocking the test for good.
    for (int i = 0; i < 150 && !release.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
  ClientOptions o = options();
  // Far below the handler's 3 seconds, so the client's own limit is what ends the call.
  o.plainCallTimeout = std::chrono::milliseconds(300);
  auto c = NewKestovaClientWithOptions(hanging.URL("/api"), true, o);
  Error e = c->VerifyInstallToken({kCertname, "SECRET-TOKEN"});
  release = true;
  // The message names the URL up to the path and leaves out the query, where the token travels.
  EXPECT_EQ(e.Message(), "Get \"" + hanging.URL(std::string("/api/servers/install-script/verify/certname/") + kCertname) +
                             "\": did not answer within 300 ms");
  EXPECT_THAT(logs->str(), Not(HasSubstr("SECRET")));

  // A redirect is an answer like any other: the token goes nowhere else.
  HttpsServer elsewhere(pki);
  HttpsServer redirecting(pki);
  redirecting.SetHandler([&](const fenwarde::testing::SeenRequest&, httplib::Response& res) {
    // A 307 asks the client to repeat the same method at the new address, here a second server
    // with the token in its query, so a client that followed it would leave a request there.
    res.status = 307;
    res.set_header("Location", elsewhere.URL("/api/servers/install-script/verify/certname/x?token=SECRET-TOKEN"));
  });
  auto r = client(redirecting.URL("/api"));
  EXPECT_EQ(r->VerifyInstallToken({kCertname, "SECRET-TOKEN"}).Message(), "failed to validate install token");
  EXPECT_EQ(r->NotifyInstallScriptFailure({kCertname, "SECRET-TOKEN"}).Message(),
            "failed to notify about script failure to kestova");
  // One request for each of the two calls: the redirect is neither followed nor retried.
  EXPECT_EQ(redirecting.Requests().size(), 2u);
  EXPECT_TRUE(elsewhere.Requests().empty());
}

// --- decodeAPIError ---------------------------------------------------------------

TEST_F(ClientTest, DecodeAPIError) {
  // An envelope is used only if it decodes, its data is null or absent, and its error text is not
  // empty. Its text is then printed and returned, and nothing is logged. In the other cases the
  // fallback serves both as the error and as the log message. The body is a Result so that a
  // failed read can be a case too.
  struct Case {
    std::string name;
    Result<std::string> body;
    std::string want, out, response, readError;
  } cases[] = {
      {"envelope", envelope("quota exceeded", "upgrade"), "quota exceeded",
       "error: quota exceeded, resolution: upgrade\n", "", ""},
      {"no resolution", R"({"error_text":"quota exceeded"})", "quota exceeded", "error: quota exceeded, resolution: \n",
       "", ""},
      {"not JSON", std::string("<h1>502</h1>"), "fallback", "", "<h1>502</h1>", ""},
      {"data object", R"({"data":{"x":1},"error_text":"e"})", "fallback", "", R"({"data":{"x":1},"error_text":"e"})",
       ""},
      {"data array", R"({"data":[],"error_text":"e"})", "fallback", "", R"({"data":[],"error_text":"e"})", ""},
      {"no error text", R"({"message":"m"})", "fallback", "", R"({"message":"m"})", ""},
      {"unreadable", Fail(Error("connection reset by peer")), "fallback", "", "", "connection reset by peer"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    logs->clear();
    ::testing::internal::CaptureStdout();
    Error e = decodeAPIError(tc.body, 418, "fallback");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), tc.out);
    EXPECT_EQ(e.Message(), tc.want);
    auto r = records();
    // Cases without expected output are the fallback ones. Their record holds the raw body as
    // "response", or the read failure as "error" when there was no body to show.
    if (tc.out.empty()) {
      ASSERT_EQ(r.size(), 1u);
      EXPECT_EQ(r[0]["msg"], "fallback");
      EXPECT_EQ(r[0]["http_status"], 418);
      if (tc.readError.empty()) {
        EXPECT_EQ(r[0]["response"], tc.response);
      } else {
        EXPECT_EQ(r[0]["error"], tc.readError);
      }
    } else {
      EXPECT_TRUE(r.empty());
    }
  }
}

// --- the install token never shows ------------------------------------------------

TEST_F(ClientTest, InstallTokenNeverShows) {
  // The token mixes characters that a query must escape: a space, an ampersand, an equals sign and
  // a letter of two UTF-8 bytes. The marker is its leading part, which escaping leaves unchanged,
  // so one search finds both a raw and an escaped leak.
  const std::string token = "SECRET-MARKER-7f3a b&c=\xc3\xbc";
  const std::string marker = "SECRET-MARKER";
  HttpsServer server(pki);

  // It reaches the API escaped, and decodes back to the same bytes.
  auto c = client(server.URL("/api"));
  EXPECT_FALSE(c->VerifyInstallToken({kCertname, token}));
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  // The space becomes "+", "&" becomes %26, "=" becomes %3D and the two bytes of the last letter
  // become %C3%BC. Without this the "&" would end the parameter early.
  EXPECT_EQ(seen[0].RawQuery(), "token=SECRET-MARKER-7f3a+b%26c%3D%C3%BC");
  ASSERT_EQ(seen[0].params.size(), 1u);
  EXPECT_EQ(seen[0].params[0].second, token);

  // A second CA that the fixture does not trust, so the handshake with its server fails on the
  // certificate.
  TestPKI strangers;
  HttpsServer untrusted(strangers);
  SilentServer silent;
  // One way for both token calls to fail. A status of 0 marks the cases that end before any HTTP
  // answer, for which no reply is prepared.
  struct Path {
    std::string name;
    std::string apiURL;
    int status;
    std::string body;
  } paths[] = {
      {"400 echoing the token", server.URL("/api"), 400, envelope("bad token " + token, "use " + token)},
      {"401 raw body echoing the token", server.URL("/api"), 401, "token " + token + " rejected"},
      {"406 escaped echo", server.URL("/api"), 406, "token=SECRET-MARKER-7f3a+b%26c%3D%C3%BC"},
      {"500", server.URL("/api"), 500, token},
      {"connection refused", "https://localhost:1/api", 0, ""},
      {"untrusted server", untrusted.URL("/api"), 0, ""},
      {"hanging server", silent.URL("/api"), 0, ""},
      {"unparsable base URL", "https://local host/api", 0, ""},
  };
  for (const auto& p : paths) {
    SCOPED_TRACE(p.name);
    if (p.status != 0) server.Reply(p.status, p.body);
    ClientOptions o = options();
    // Keeps the silent server from holding each of the two calls for the fixture's 3 seconds.
    o.plainConnectTimeout = std::chrono::milliseconds(300);
    auto cl = NewKestovaClientWithOptions(p.apiURL, true, o);
    logs->clear();
    ::testing::internal::CaptureStdout();
    Error verify = cl->VerifyInstallToken({kCertname, token});
    Error notify = cl->NotifyInstallScriptFailure({kCertname, token});
    std::string out = ::testing::internal::GetCapturedStdout();
    // Both calls must fail, or the path under test was not taken and the searches below would
    // prove nothing.
    ASSERT_TRUE(verify);
    ASSERT_TRUE(notify);
    EXPECT_THAT(verify.Message(), Not(HasSubstr(marker)));
    EXPECT_THAT(notify.Message(), Not(HasSubstr(marker)));
    // Follows the chain of causes until it is empty, since a wrapped inner error could still hold
    // the full URL that the outer message leaves out.
    for (Error e = verify.Cause(); e; e = e.Cause()) EXPECT_THAT(e.Message(), Not(HasSubstr(marker)));
    for (Error e = notify.Cause(); e; e = e.Cause()) EXPECT_THAT(e.Message(), Not(HasSubstr(marker)));
    EXPECT_THAT(out, Not(HasSubstr(marker)));
    EXPECT_THAT(logs->str(), Not(HasSubstr(marker)));
    // Complete silence would pass every search above, so at least one record or some output is
    // required.
    EXPECT_FALSE(logs->str().empty() && out.empty());
  }
  // Failed transport records name the URL without its query.
  logs->clear();
  (void)NewKestovaClientWithOptions("https://localhost:1/api", true, options())->VerifyInstallToken({kCertname, token});
  auto r = records();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["msg"], "error occurred while requesting client to validate install token");
  EXPECT_EQ(r[0]["url"], "https://localhost:1/api/servers/install-script/verify/certname/node1.acme.example.com");
  EXPECT_THAT(r[0]["error"].get<std::string>(),
              StartsWith("Get \"https://localhost:1/api/servers/install-script/verify/certname/node1.acme.example.com\": "));
}

TEST_F(ClientTest, CertnameCannotChangeTheEndpoint) {
  HttpsServer server(pki);
  auto c = client(server.URL("/api"));
  EXPECT_FALSE(c->VerifyInstallToken({"../../admin?x=1#", "tok"}));
  // The slashes, the question mark and the hash are escaped, so the whole certname stays one path
  // segment and cannot start a query or fragment. The dots and the equals sign pass unchanged,
  // being harmless inside a segment.
  EXPECT_EQ(server.Requests().back().target,
            "/api/servers/install-script/verify/certname/..%2F..%2Fadmin%3Fx=1%23?token=tok");
}

TEST(NewKestovaClient, PathsFollowTheCertname) {
  auto o = DefaultClientOptions("node1.acme.example.com");
  EXPECT_EQ(o.certPath, "/etc/puppetlabs/puppet/ssl/certs/node1.acme.example.com.pem");
  EXPECT_EQ(o.keyPath, "/etc/puppetlabs/puppet/ssl/private_keys/node1.acme.example.com.pem");
  EXPECT_EQ(o.reportPath, "/opt/puppetlabs/puppet/cache/state/last_run_report.yaml");
  // The key files for this name need not exist, as construction reads none.
  EXPECT_NE(NewKestovaClient("https://api.example/api", true, "node1"), nullptr);
}

}  // namespace
}  // namespace fenwarde::api
