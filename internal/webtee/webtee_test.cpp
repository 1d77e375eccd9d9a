#include "internal/webtee/webtee.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fenwarde/settings.h"
#include "internal/core/env.h"
#include "internal/core/text.h"
#include "internal/core/writer.h"
#include "internal/interrupt/interrupt.h"
#include "internal/logger/logger.h"
#include "internal/rpc/logserver.h"
#include "internal/kestova/testing.h"
#include "tests/support/https_server.h"
#include "tests/support/process.h"
#include "tests/support/support.h"
#include "tests/support/log_capture.h"

namespace fenwarde::webtee {
namespace {

using rpc::testing::Behaviour;
using rpc::testing::LogServer;
using rpc::testing::LogServerOptions;
using rpc::testing::ReceivedCall;

constexpr const char* kCert = "node-1.example.com";

struct testPKI {
  fenwarde::testing::KeyPair ca = fenwarde::testing::MakeCA("Webtee Test CA");
  fenwarde::testing::KeyPair server = fenwarde::testing::MakeServerCert(ca);
};

const testPKI& pki() {
  static const testPKI p;
  return p;
}

// A log server, over TLS (its CA made the trusted roots through
// SSL_CERT_FILE) or plaintext, and a Webtee pointed at it.
struct logPeer {
  explicit logPeer(bool tls, Behaviour behaviour = Behaviour::Normal, Seams seams = {})
      : server(options(tls, behaviour)),
        caFile(dir.Write("ca.pem", pki().ca.certPem)),
        trust("SSL_CERT_FILE", caFile.string()),
        client(std::make_shared<api::testing::RecordingClient>(Error("notification refused"))),
        tee(server.address(), client, withTLS(std::move(seams), tls)) {}

  static LogServerOptions options(bool tls, Behaviour behaviour) {
    LogServerOptions o;
    o.behaviour = behaviour;
    if (tls) {
      o.certPem = pki().server.certPem;
      o.keyPem = pki().server.keyPem;
    }
    return o;
  }
  static Seams withTLS(Seams s, bool tls) {
    s.noTLS = !tls;
    return s;
  }

  // The calls that ended; every run makes exactly one.
  std::vector<ReceivedCall> calls(std::size_t n) {
    EXPECT_TRUE(server.WaitForCalls(n, std::chrono::seconds(10)));
    return server.Calls();
  }

  LogServer server;
  fenwarde::testing::TempDir dir;
  std::filesystem::path caFile;
  env::Scoped trust;
  std::shared_ptr<api::testing::RecordingClient> client;
  Webtee tee;
};

std::vector<std::string> linesOf(const ReceivedCall& call, const std::string& pipe) {
  std::vector<std::string> out;
  for (const auto& l : call.lines) {
    if (l.pipe == pipe) out.push_back(l.line);
  }
  return out;
}

TEST(RemoteLogKestova, StreamsEveryLine) {
  const std::string longLine(65535, 'a');
  struct Case {
    const char* name;
    std::string command;
    std::vector<std::string> stdoutLines;
    std::vector<std::string> stderrLines;
  };
  const Case cases[] = {
      {"one line on each pipe", "echo out; echo err >&2", {"out"}, {"err"}},
      {"no output", "true", {}, {}},
      {"CRLF, empty line, last line without newline", "printf 'a\\r\\n\\nb\\r\\nlast'", {"a", "", "b", "last"}, {}},
      {"longest line that fits, with CRLF", "printf '%65534s\\r\\n' x; echo next", {std::string(65533, ' ') + "x", "next"}, {}},
      {"line over 64 KiB is dropped, reading goes on",
       "head -c 65536 /dev/zero | tr '\\0' a; echo; head -c 200000 /dev/zero | tr '\\0' b >&2; echo >&2; echo after; "
       "echo err-after >&2",
       {"after"},
       {"err-after"}},
      {"unterminated last line over 64 KiB", "echo first; head -c 70000 /dev/zero | tr '\\0' a", {"first"}, {}},
      {"invalid UTF-8 is carried as U+FFFD, the call goes on", "printf 'a\\377b\\nok \\303\\251\\n'",
       {"a\xEF\xBF\xBD" "b", "ok \xC3\xA9"},
       {}},
      {"lines of one pipe keep their order", "seq 1 5; seq 6 8 >&2", {"1", "2", "3", "4", "5"}, {"6", "7", "8"}},
  };
  for (bool tls : {false, true}) {
    logPeer peer(tls);
    std::size_t n = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (tls ? " (TLS)" : " (plaintext)"));
      Error err = peer.tee.RemoteLogKestova({c.command}, kCert);
      ASSERT_FALSE(err) << err.Message();
      auto calls = peer.calls(++n);
      ASSERT_EQ(calls.size(), n);
      const ReceivedCall& call = calls.back();
      EXPECT_EQ(call.certHeaders, std::vector<std::string>{kCert});
      EXPECT_TRUE(call.halfClosed);
      EXPECT_EQ(linesOf(call, "stdout"), c.stdoutLines);
      EXPECT_EQ(linesOf(call, "stderr"), c.stderrLines);
      EXPECT_EQ(call.lines.size(), c.stdoutLines.size() + c.stderrLines.size());
      for (const auto& l : call.lines) EXPECT_GT(l.timestamp, 1600000000u);
    }
    EXPECT_TRUE(peer.client->notified().empty());
  }
}

// Lines reach the server while the command still runs: the last line of a
// burst is not held back waiting for more output.
TEST(RemoteLogKestova, DeliversBeforeTheCommandEnds) {
  logPeer peer(false);
  const auto marker = peer.dir.path() / "go-on";
  std::thread done([&] {
    bool seen = false;
    for (int i = 0; i < 1000 && !seen; ++i) {
      seen = peer.server.LineCount() == 3000;
      if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(seen) << "received " << peer.server.LineCount() << " lines while the command waited";
    fenwarde::testing::WriteFile(marker, "");
  });
  Error err = peer.tee.RemoteLogKestova(
      {"seq 1 2999; echo last; while [ ! -e " + marker.string() + " ]; do sleep 0.01; done"}, kCert);
  done.join();
  EXPECT_FALSE(err) << err.Message();
  auto calls = peer.calls(1);
  ASSERT_EQ(calls[0].lines.size(), 3000u);
  EXPECT_EQ(calls[0].lines.back().line, "last");
}

TEST(RemoteLogKestova, JudgesExitCodes) {
  struct Case {
    const char* name;
    std::vector<std::string> command;
    std::optional<std::string> id;  // the host's ID variable
    std::string error;              // "" for success
  };
  const Case cases[] = {
      {"exit 0", {"exit 0"}, std::nullopt, ""},
      {"puppet agent, 2", {"echo puppet agent; exit 2"}, std::nullopt, ""},
      {"puppet agent, 6, words joined with blanks", {"echo", "puppet", "agent;", "exit", "6"}, std::nullopt, ""},
      {"2 without the text", {"exit 2"}, std::nullopt, "command \"exit 2\" failed: exit status 2"},
      {"6 with the text in capitals", {"echo PUPPET AGENT; exit 6"}, std::nullopt,
       "command \"echo PUPPET AGENT; exit 6\" failed: exit status 6"},
      {"puppet agent, 1", {"echo puppet agent; exit 1"}, std::nullopt,
       "command \"echo puppet agent; exit 1\" failed: exit status 1"},
      {"puppet agent, 4 on turrisos", {"echo puppet agent; exit 4"}, "turrisos", ""},
      {"puppet agent, 4 elsewhere", {"echo puppet agent; exit 4"}, "ubuntu",
       "command \"echo puppet agent; exit 4\" failed: exit status 4"},
      {"puppet agent ended by a signal", {"echo puppet agent; kill -9 $$"}, "turrisos",
       "command \"echo puppet agent; kill -9 $$\" failed: signal: killed"},
      {"quotes and tabs in the command are escaped", {"echo \"a\tb\"; exit 3"}, std::nullopt,
       "command \"echo \\\"a\\tb\\\"; exit 3\" failed: exit status 3"},
  };
  logPeer peer(false);
  std::size_t failures = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env::Scoped id("ID", c.id);
    testing::LogCapture log;
    Error err = peer.tee.RemoteLogKestova(c.command, kCert);
    EXPECT_EQ(err.Message(), c.error);
    if (c.error.empty()) {
      EXPECT_THAT(log.messages(), ::testing::IsEmpty());
      continue;
    }
    ++failures;
    auto notified = peer.client->notified();
    ASSERT_EQ(notified.size(), failures);
    EXPECT_EQ(notified.back().Certname, kCert);
    EXPECT_EQ(notified.back().Token, "");
    auto records = log.records();
    ASSERT_EQ(records.size(), 1u) << nlohmann::json(records).dump();
    EXPECT_EQ(records[0].at("level"), "DEBUG");
    EXPECT_EQ(records[0].at("msg"), "command execution failed");
    std::string joined;
    for (const auto& w : c.command) joined += (joined.empty() ? "" : " ") + w;
    EXPECT_EQ(records[0].at("command"), joined);
    EXPECT_EQ(records[0].at("error"), c.error.substr(c.error.rfind(" failed: ") + 9));
  }
}

TEST(ShouldIgnorePuppetAgentError, AcceptedCodes) {
  env::Scoped id("ID", std::nullopt);
  EXPECT_EQ(SuccessExitCodes, (std::set<int>{0, 2, 6}));
  EXPECT_TRUE(shouldIgnorePuppetAgentError({"/opt/puppetlabs/bin/puppet agent -t"}, 0));
  EXPECT_FALSE(shouldIgnorePuppetAgentError({"/opt/puppetlabs/bin/puppet agent -t"}, -1));
  EXPECT_FALSE(shouldIgnorePuppetAgentError({"puppet", "agent"}, 4));
  EXPECT_TRUE(shouldIgnorePuppetAgentError({"puppet", "agent"}, 6));
  EXPECT_FALSE(shouldIgnorePuppetAgentError({"puppetagent"}, 0));
}

TEST(RemoteLogKestova, MissingShell) {
  fenwarde::testing::TempDir dir;
  Seams seams;
  seams.shell = (dir.path() / "no-bash").string();
  logPeer peer(false, Behaviour::Normal, seams);
  testing::LogCapture log;
  const auto marker = dir.path() / "ran";
  Error err = peer.tee.RemoteLogKestova({"touch " + marker.string()}, kCert);
  EXPECT_EQ(err.Message(), "failed to start command: fork/exec " + seams.shell + ": no such file or directory");
  EXPECT_FALSE(std::filesystem::exists(marker));
  auto notified = peer.client->notified();
  ASSERT_EQ(notified.size(), 1u);
  EXPECT_EQ(notified[0].Certname, kCert);
  EXPECT_EQ(notified[0].Token, "");
  EXPECT_THAT(log.messages(), ::testing::IsEmpty());
}

// Whatever the log server does, the command runs to its end with the same
// result, and the only traces are debug records.
TEST(RemoteLogKestova, LogServerTrouble) {
  Seams bounded;
  bounded.sendTimeout = std::chrono::milliseconds(300);
  bounded.replyTimeout = std::chrono::milliseconds(300);
  // Enough output to fill the flow-control windows and socket buffers of a
  // server that does not read.
  const std::string bigOutput = "yes 0123456789012345678901234567890123456789 | head -n 300000";
  struct Case {
    const char* name;
    std::optional<Behaviour> behaviour;  // none: nothing listens
    std::string command;
    std::vector<std::string> messages;  // the debug records, in order, without repeats
  };
  const Case cases[] = {
      {"server down", std::nullopt, "echo a; echo b >&2", {"failed to initialize log stream"}},
      {"server down, no output", std::nullopt, "true", {"failed to initialize log stream"}},
      {"call refused", Behaviour::Refuse, "echo a; sleep 0.2; echo b", {"failed to send", "failed to close log stream"}},
      {"server never reads", Behaviour::NeverRead, bigOutput, {"failed to send", "failed to close log stream"}},
      {"server never replies", Behaviour::NeverReply, "echo a", {"failed to close log stream"}},
  };
  for (const auto& c : cases) {
    for (bool failing : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (failing ? ", failing command" : ""));
      std::optional<logPeer> peer;
      std::string address;
      std::shared_ptr<api::testing::RecordingClient> client = std::make_shared<api::testing::RecordingClient>(Error("notification refused"));
      if (c.behaviour) {
        peer.emplace(false, *c.behaviour, bounded);
        address = peer->server.address();
      } else {
        // A port that was just free: connections are refused.
        { LogServer gone; address = gone.address(); }
      }
      Seams seams = bounded;
      seams.noTLS = true;
      Webtee tee(address, client, seams);
      const std::string command = c.command + (failing ? "; exit 5" : "");
      testing::LogCapture log;
      Error err = tee.RemoteLogKestova({command}, kCert);
      if (failing) {
        EXPECT_EQ(err.Message(), "command " + text::Quote(command) + " failed: exit status 5");
        EXPECT_EQ(client->notified().size(), 1u);
        continue;  // the call is cancelled: what it had logged so far varies
      }
      EXPECT_FALSE(err) << err.Message();
      EXPECT_TRUE(client->notified().empty());
      std::vector<std::string> seen;
      for (const auto& r : log.records()) {
        EXPECT_EQ(r.at("level"), "DEBUG") << r.dump();
        EXPECT_TRUE(r.contains("error")) << r.dump();
        if (r.at("msg") == "failed to send") {
          EXPECT_TRUE(r.contains("log_line")) << r.dump();
        }
        std::string msg = r.at("msg");
        if (seen.empty() || seen.back() != msg) seen.push_back(msg);
      }
      EXPECT_EQ(seen, c.messages);
    }
  }
}

// The runs of one Webtee and of its copies open their calls, one each, on
// one connection; a run whose call could not be opened (nothing listened)
// does not keep a later run from connecting once the server is there.
TEST(RemoteLogKestova, RunsShareOneConnection) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plaintext");
    fenwarde::testing::TempDir dir;
    env::Scoped trust("SSL_CERT_FILE", dir.Write("ca.pem", pki().ca.certPem).string());
    LogServerOptions options = logPeer::options(tls, Behaviour::Normal);
    {
      LogServer gone(options);  // a port that was just free
      options.port = gone.port();
    }
    Seams seams;
    seams.noTLS = !tls;
    Webtee tee("localhost:" + std::to_string(options.port), nullptr, seams);
    Webtee copy = tee;
    {
      testing::LogCapture log;
      EXPECT_FALSE(tee.RemoteLogKestova({"echo lost"}, kCert));
      EXPECT_THAT(log.messages(), ::testing::ElementsAre("failed to initialize log stream"));
    }
    LogServer server(options);
    EXPECT_FALSE(tee.RemoteLogKestova({"echo one"}, kCert));
    EXPECT_FALSE(copy.RemoteLogKestova({"echo two"}, kCert));
    EXPECT_EQ(tee.RemoteLogKestova({"echo three; exit 3"}, kCert).Message(),
              "command \"echo three; exit 3\" failed: exit status 3");
    ASSERT_TRUE(server.WaitForCalls(3, std::chrono::seconds(10)));
    auto calls = server.Calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(linesOf(calls[0], "stdout"), std::vector<std::string>{"one"});
    EXPECT_EQ(linesOf(calls[1], "stdout"), std::vector<std::string>{"two"});
    EXPECT_TRUE(calls[0].halfClosed && calls[1].halfClosed);
    EXPECT_TRUE(calls[2].cancelled);
    EXPECT_FALSE(calls[0].peer.empty());
    EXPECT_EQ(calls[1].peer, calls[0].peer);
    EXPECT_EQ(calls[2].peer, calls[0].peer);

    // A channel left idle for longer than the limit is not used again.
    Seams idle = seams;
    idle.channelIdleLimit = std::chrono::milliseconds(0);
    Webtee fresh("localhost:" + std::to_string(options.port), nullptr, idle);
    EXPECT_FALSE(fresh.RemoteLogKestova({"echo four"}, kCert));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(fresh.RemoteLogKestova({"echo five"}, kCert));
    ASSERT_TRUE(server.WaitForCalls(5, std::chrono::seconds(10)));
    calls = server.Calls();
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(linesOf(calls[4], "stdout"), std::vector<std::string>{"five"});
    EXPECT_NE(calls[4].peer, calls[3].peer);
  }
}

// The log server must present a certificate that chains to the trusted
// roots and names the host; otherwise the lines are dropped, nothing else.
TEST(RemoteLogKestova, ChecksTheLogServersCertificate) {
  const auto otherCA = fenwarde::testing::MakeCA("Another CA");
  fenwarde::testing::CertOptions wrongName;
  wrongName.commonNames = {"elsewhere.example"};
  wrongName.dnsNames = {"elsewhere.example"};
  struct Case {
    const char* name;
    fenwarde::testing::KeyPair cert;
  };
  const Case cases[] = {
      {"signed by an untrusted CA", fenwarde::testing::MakeServerCert(otherCA)},
      {"issued for another name", fenwarde::testing::MakeCert(wrongName, &pki().ca)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogServerOptions opts;
    opts.certPem = c.cert.certPem;
    opts.keyPem = c.cert.keyPem;
    LogServer server(opts);
    fenwarde::testing::TempDir dir;
    env::Scoped trust("SSL_CERT_FILE", dir.Write("ca.pem", pki().ca.certPem).string());
    Webtee tee(server.address(), std::make_shared<api::testing::RecordingClient>(Error("notification refused")));
    testing::LogCapture log;
    EXPECT_FALSE(tee.RemoteLogKestova({"echo a"}, kCert));
    EXPECT_THAT(log.messages(), ::testing::ElementsAre("failed to initialize log stream"));
    EXPECT_EQ(server.LineCount(), 0u);
  }
}

// A certname that cannot travel as a header value fails the opening of the
// call, not the command.
TEST(RemoteLogKestova, CertnameNotAHeaderValue) {
  logPeer peer(false);
  testing::LogCapture log;
  EXPECT_FALSE(peer.tee.RemoteLogKestova({"echo a"}, "bad\ncert"));
  auto records = log.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].at("msg"), "failed to initialize log stream");
  EXPECT_EQ(records[0].at("error"),
            "rpc error: code = Internal desc = header key \"quillmar-cert\" contains value with non-printable ASCII "
            "characters");
  EXPECT_EQ(peer.server.LineCount(), 0u);
}

// The log stream takes the installer's proxy rule (that of the HTTPS
// calls), not gRPC's own reading of the variables: HTTPS_PROXY counts,
// http_proxy does not, NO_PROXY exempts, a proxy's credentials go as
// Proxy-Authorization, a proxy gRPC cannot speak to leaves the stream
// direct with a warning that does not show the proxy's password.
TEST(RemoteLogKestova, TakesTheInstallersProxyRule) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;  // PROXY stands for the proxy's address
    bool viaProxy;
    std::string authorization;
    std::string warning;
  };
  const Case cases[] = {
      {"HTTPS_PROXY, which gRPC alone ignores", {{"HTTPS_PROXY", "http://PROXY"}}, true, "", ""},
      {"without a scheme", {{"https_proxy", "PROXY"}}, true, "", ""},
      {"a scheme in upper case, as libcurl reads it", {{"https_proxy", "HTTP://PROXY"}}, true, "", ""},
      {"http_proxy, which is not for https", {{"http_proxy", "http://PROXY"}}, false, "", ""},
      {"NO_PROXY exempts the host", {{"https_proxy", "http://PROXY"}, {"NO_PROXY", "localhost,127.0.0.1"}}, false,
       "", ""},
      {"the proxy's credentials", {{"https_proxy", "http://user:s3cret@PROXY"}}, true, "Basic dXNlcjpzM2NyZXQ=", ""},
      {"a proxy gRPC cannot speak to", {{"ALL_PROXY", "socks5://user:s3cret@PROXY"}}, false, "",
       "the log stream cannot go through the proxy (gRPC speaks only to http:// proxies): it connects directly"},
  };
  const char* names[] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY",
                         "no_proxy", "NO_PROXY", "grpc_proxy", "no_grpc_proxy"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fenwarde::testing::ConnectProxy proxy;
    std::vector<std::unique_ptr<env::Scoped>> scoped;
    for (const char* n : names) scoped.push_back(std::make_unique<env::Scoped>(n, std::nullopt));
    for (auto [name, value] : c.env) {
      if (auto at = value.find("PROXY"); at != std::string::npos) {
        value.replace(at, 5, "127.0.0.1:" + std::to_string(proxy.port()));
      }
      scoped.push_back(std::make_unique<env::Scoped>(name, value));
    }
    logPeer peer(false);
    testing::LogCapture log;
    ASSERT_FALSE(peer.tee.RemoteLogKestova({"echo through"}, kCert));
    auto calls = peer.calls(1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(linesOf(calls[0], "stdout"), std::vector<std::string>{"through"});
    const std::string port = peer.server.address().substr(peer.server.address().rfind(':') + 1);
    if (c.viaProxy) {
      EXPECT_THAT(proxy.Requests(), ::testing::Each(::testing::MatchesRegex("CONNECT [a-z0-9.]+:" + port + " HTTP/1.1")));
      EXPECT_FALSE(proxy.Requests().empty());
      EXPECT_THAT(proxy.Authorizations(), ::testing::Each(c.authorization));
    } else {
      EXPECT_TRUE(proxy.Requests().empty());
    }
    std::vector<std::string> warnings;
    for (const auto& r : log.records()) {
      if (r.at("level") == "WARN") warnings.push_back(r.at("msg"));
    }
    EXPECT_THAT(log.raw(), ::testing::Not(::testing::HasSubstr("s3cret")));
    EXPECT_EQ(warnings, c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
  }
}

// The notification of a failed command reaches the management API through
// the real client: certname in the path, empty token.
TEST(RemoteLogKestova, NotifiesTheAPI) {
  fenwarde::testing::TestPKI apiPKI;
  fenwarde::testing::HttpsServer api(apiPKI);
  env::Scoped trust("SSL_CERT_FILE", apiPKI.caFile().string());
  auto serverCert = fenwarde::testing::MakeServerCert(apiPKI.ca());
  LogServerOptions opts;
  opts.certPem = serverCert.certPem;
  opts.keyPem = serverCert.keyPem;
  LogServer logs(opts);
  Webtee tee(logs.address(), api::NewKestovaClient(api.URL(), true, kCert));

  Error err = tee.RemoteLogKestova({"echo failing; exit 3"}, kCert);
  EXPECT_EQ(err.Message(), "command \"echo failing; exit 3\" failed: exit status 3");
  auto requests = api.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].path, std::string("/servers/install-script-failure/certname/") + kCert);
  EXPECT_EQ(requests[0].RawQuery(), "token=");

  EXPECT_FALSE(tee.RemoteLogKestova({"echo fine"}, kCert));
  EXPECT_EQ(api.Requests().size(), 1u);
}

// The stop path: bash -c leads a session of its own whose group gets the
// stop signal; what ignores it is killed after the bound; a stopped run
// cancels its log call and leaves the one failure notice to the flow; and
// nothing starts once the install is stopping.
class RemoteLogStop : public ::testing::Test {
 protected:
  void SetUp() override { interrupt::ResetForTesting(); }
  void TearDown() override { interrupt::ResetForTesting(); }

  // Runs `command` on a thread of its own, delivers `sig` once the command
  // has written the file "ready", and returns the run's error.
  Error runAndStop(logPeer& peer, const std::string& command, int sig) {
    Error err;
    std::thread t([&] { err = peer.tee.RemoteLogKestova({command}, kCert); });
    for (int i = 0; i < 2000 && !std::filesystem::exists(ready_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // readiness wait
    }
    EXPECT_TRUE(std::filesystem::exists(ready_));
    // The command's first line has reached the server, so its call is open
    // there when the signal comes (a run stopped earlier cancels a call the
    // server may never see).
    for (int i = 0; i < 2000 && peer.server.LineCount() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // readiness wait
    }
    EXPECT_GE(peer.server.LineCount(), 1u);
    interrupt::Deliver(sig);
    t.join();
    return err;
  }

  fenwarde::testing::TempDir dir_;
  std::filesystem::path ready_ = dir_.path() / "ready";
};

TEST_F(RemoteLogStop, TheCommandsGroupReceivesTheSignal) {
  logPeer peer(false);
  auto got = dir_.path() / "got";
  // bash leads a session of its own (no terminal to be stopped by); its
  // child in the same group gets the signal too.
  const std::string command = "echo started; test \"$(cut -d' ' -f6 /proc/$$/stat)\" = $$ && echo leader >" + got.string() +
                              "; sleep 100 & trap 'echo TERM >>" + got.string() + "; exit 5' TERM; echo >" +
                              ready_.string() + "; wait";
  Error err = runAndStop(peer, command, SIGTERM);
  EXPECT_EQ(err.Message(), "command " + text::Quote(command) + " failed: exit status 5");
  EXPECT_EQ(fenwarde::testing::ReadFile(got), "leader\nTERM\n");
  auto calls = peer.calls(1);
  EXPECT_TRUE(calls[0].cancelled);
  EXPECT_TRUE(peer.client->notified().empty()) << "the flow sends the one notice of a stopped install";
}

TEST_F(RemoteLogStop, ACommandIgnoringTheSignalIsKilledAfterTheBound) {
  interrupt::ResetForTesting(interrupt::Options{std::chrono::milliseconds(50)});
  logPeer peer(false);
  Error err = runAndStop(peer, "echo started; trap '' INT; echo >" + ready_.string() + "; sleep 100; echo survived",
                         SIGINT);
  EXPECT_THAT(err.Message(), ::testing::EndsWith(" failed: signal: killed"));
  auto calls = peer.calls(1);
  for (const auto& l : calls[0].lines) EXPECT_NE(l.line, "survived");
}

TEST_F(RemoteLogStop, NothingStartsOnceStopping) {
  logPeer peer(false);
  interrupt::Deliver(SIGTERM);
  auto marker = dir_.path() / "marker";
  Error err = peer.tee.RemoteLogKestova({"echo >" + marker.string()}, kCert);
  EXPECT_EQ(err.Message(), "interrupted by SIGTERM");
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_TRUE(peer.client->notified().empty());
  EXPECT_TRUE(peer.server.Calls().empty());
}

// A command that ends while a process it started still holds its output
// (a daemon in a session of its own, or a background job left in its
// group): the run ends once the output grace has passed after the command,
// with the command's lines delivered and its call ended in order; the holder
// is named in an info record and left running.
TEST_F(RemoteLogStop, OutputKeptOpenAfterTheCommandEnds) {
  for (bool ownSession : {true, false}) {
    SCOPED_TRACE(ownSession ? "daemon" : "background job");
    interrupt::ResetForTesting(interrupt::Options{std::chrono::seconds(10), std::chrono::milliseconds(100)});
    logPeer peer(false);
    fenwarde::testing::Leftover holder(dir_.path() / (ownSession ? "daemon" : "job"));
    fenwarde::testing::LogCapture log(false);
    const std::string command =
        "echo before; echo err >&2; " + fenwarde::testing::StartLeftoverScript(holder.PidFile(), ownSession) + " exit 3";
    auto start = std::chrono::steady_clock::now();
    RunOutcome outcome;
    Error err = peer.tee.RemoteLogKestova({command}, kCert, &outcome);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60))
        << "the run waited for the holder (it sleeps 120 s)";
    EXPECT_EQ(err.Message(), "command " + text::Quote(command) + " failed: exit status 3");
    EXPECT_EQ(outcome.exitCode, 3);
    EXPECT_TRUE(holder.Running()) << "the holder is left alone";
    EXPECT_THAT(log.Records(),
                ::testing::Contains("level=INFO msg=\"the command has ended but another process keeps its output "
                                    "open: not waiting for it\" pid=" +
                                    std::to_string(holder.Pid()) + " process=sleep"));
    auto calls = peer.calls(1);
    EXPECT_EQ(linesOf(calls[0], "stdout"), std::vector<std::string>{"before"});
    EXPECT_EQ(linesOf(calls[0], "stderr"), std::vector<std::string>{"err"});
    EXPECT_EQ(peer.client->notified().size(), 1u);
  }
}

// A stop while a daemon holds the command's output: the command's group
// gets the signal (a command that ignores it is killed after the stop's
// bound), the run ends without waiting for the daemon, which is left
// running, and the call is cancelled.
TEST_F(RemoteLogStop, AStopEndsTheRunWhileADaemonHoldsTheOutput) {
  struct Case {
    const char* name;
    const char* trap;
    const char* want;
  };
  for (const Case& c : {Case{"the command ends at the signal", "", "signal: terminated"},
                        Case{"the command ignores it", "trap '' TERM; ", "signal: killed"}}) {
    SCOPED_TRACE(c.name);
    interrupt::ResetForTesting(interrupt::Options{std::chrono::milliseconds(200), std::chrono::seconds(2)});
    std::filesystem::remove(ready_);
    logPeer peer(false);
    fenwarde::testing::Leftover daemon(dir_.path() / (std::string("daemon-") + (c.trap[0] ? "trap" : "plain")));
    auto start = std::chrono::steady_clock::now();
    Error err = runAndStop(peer,
                           "echo started; " + std::string(c.trap) +
                               fenwarde::testing::StartLeftoverScript(daemon.PidFile(), true) + " echo >" +
                               ready_.string() + "; sleep 100",
                           SIGTERM);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    EXPECT_THAT(err.Message(), ::testing::EndsWith(std::string(" failed: ") + c.want));
    EXPECT_TRUE(daemon.Running());
    EXPECT_TRUE(peer.calls(1)[0].cancelled);
  }
}

TEST(NewWebtee, HostByKestovaEnv) {
  auto hostOf = [](std::string_view url) {
    url.remove_prefix(url.find("://") + 3);
    return std::string(url.substr(0, url.find_first_of(":/")));
  };
  const std::string production = hostOf(settings::kAPIURL) + ":443";
  const std::string beta = hostOf(settings::kBetaAPIURL) + ":443";
  ASSERT_NE(production, beta);
  struct Case {
    std::optional<std::string> value;
    std::string want;
  };
  const Case cases[] = {
      {"1", beta}, {"01", production}, {"true", production}, {"0", production}, {"", production}, {std::nullopt, production},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? "KESTOVA_ENV=" + *c.value : "KESTOVA_ENV unset");
    env::Scoped v("KESTOVA_ENV", c.value);
    EXPECT_EQ(NewWebtee(nullptr).KestovaAPIURL(), c.want);
  }
}

}  // namespace
}  // namespace fenwarde::webtee
