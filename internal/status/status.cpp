/*
 * Collects what a host's files and its Puppet server say about the Puppet agent, and turns it into
 * one state, an exit status, notes and two printed forms. Gather fills a Report in a fixed order:
 * local settings and certificate files, the agent's run state, the install log, the server's CA
 * through askServer, then the notes, and last Decide, which reads the fields the earlier steps
 * left. Trouble on the way ends up in the Report as a note or as the server's status, so Gather
 * has no error result. EncodeJSON and Render only read the finished Report.
 */
#include "internal/status/status.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>

#include "fenwarde/settings.h"
#include "internal/certs/cabundle.h"
#include "internal/certs/fingerprint.h"
#include "internal/certs/x509info.h"
#include "internal/core/file.h"
#include "internal/core/text.h"
#include "internal/kestova/decode.h"
#include "internal/kestova/report.h"
#include "internal/prettyfmt/prettyfmt.h"
#include "internal/puppet/network.h"
#include "internal/puppet/puppet.h"
#include "internal/shell/shell.h"

namespace fenwarde::status {
namespace {

using json = nlohmann::ordered_json;

// lstat does not follow a final symbolic link, so a dangling link counts as there and the read
// after it fails instead. An empty path, or any lstat error, counts as absent.
bool exists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::lstat(path.c_str(), &st) == 0;
}

// What the host's files hold besides the detection: the certificate's and
// the request's PEM, the CA bundle the agent trusts.
struct Local {
  // Set together with Report::certificate, which lets askCA dereference it without a check of its
  // own.
  std::optional<std::string> certificatePem;
  // Set together with Report::request, under the same rule.
  std::optional<std::string> requestPem;
  // Empty when ca.pem cannot be read or parsed; the CA requests and the CRL check then get a null
  // pointer.
  std::optional<certs::CABundle> ca;
};

// A note about a file that is there but cannot be used.
void unreadable(Report& r, const std::string& what, const Error& e) {
  r.notes.push_back(fmt::format("could not read {}: {}", what, e.Message()));
}

void readDisabled(Report& r, const std::string& path) {
  if (!exists(path)) return;
  // The lock's presence alone disables the agent. The flag is set before the read, so a lock that
  // is empty, unreadable or not JSON still counts and only the message is lost.
  r.disabled = true;
  // {"disabled_message":"..."}, as `puppet agent --disable MESSAGE` writes it.
  auto text = ReadFile(path);
  if (!text) return;
  // With exceptions turned off, bad JSON yields a discarded value, for which is_object() is false,
  // so the checks below also cover a parse failure.
  auto doc = json::parse(*text, nullptr, false);
  if (doc.is_object() && doc.contains("disabled_message") && doc["disabled_message"].is_string()) {
    std::string message = doc["disabled_message"].get<std::string>();
    if (!message.empty()) r.disabledMessage = message;
  }
}

// All or nothing: both parsers must accept the text before r.lastRun is set, so a half-read report
// shows up as a note and not as a run with gaps. A file that is not there leaves no note.
void readLastRun(Report& r, const std::string& path) {
  if (!exists(path)) return;
  auto yaml = ReadFile(path);
  if (!yaml) {
    unreadable(r, "the agent's last-run report", yaml.error());
    return;
  }
  api::PuppetLastRunReport report;
  api::RunFindings findings;
  Error e = api::parsePuppetLastRunReport(*yaml, report);
  // Runs only when the first parse went well, so e keeps the first error.
  if (!e) e = api::parseRunFindings(*yaml, findings);
  if (e) {
    unreadable(r, "the agent's last-run report " + path, e);
    return;
  }
  LastRun run;
  // Empty texts stay unset, so the JSON shows null and Render its own wording instead of a blank.
  if (!report.Time.empty()) run.time = report.Time;
  if (!report.Status.empty()) run.status = report.Status;
  if (!findings.Environment.empty()) run.environment = findings.Environment;
  run.pendingChanges = findings.PendingChanges;
  r.lastRun = run;
}

void readLastInstall(Report& r, const std::string& path) {
  if (path.empty() || !exists(path)) return;
  auto log = ReadFile(path);
  if (!log) {
    unreadable(r, "the install log " + path, log.error());
    return;
  }
  r.lastInstall = ParseLastInstall(*log);
}

// The CA's answers about the agent's certificate, request or name. A
// connection that fails ends the asking: the server is unreachable.
class Asker {
 public:
  // Keeps references and a bare pointer: the report, the service and the bundle must outlive the
  // Asker. askServer makes a new one for each candidate server.
  Asker(Report& r, const puppet::Service& service, const certs::CABundle* trusted)
      : r_(r), service_(service), trusted_(trusted) {}

  // The body of a 200 answer, nothing for a 404; false when the server
  // could not be asked or answered otherwise (noted).
  bool get(const std::string& endpoint, std::optional<std::string>& body) {
    // Callers reuse one variable for several questions; clearing it first keeps an earlier answer
    // from passing for this one.
    body.reset();
    // After a failed connection, later questions return at once instead of waiting for another
    // timeout.
    if (r_.serverStatus == ServerStatus::Unreachable) return false;
    auto resp = service_.GetFromCA(endpoint, trusted_);
    if (!resp) {
      // Overwrites Answered when a later request fails; answered_ stays true, and that is how
      // askServer tells a server that dropped out from one never heard.
      r_.serverStatus = ServerStatus::Unreachable;
      r_.serverError = resp.error().Message();
      return false;
    }
    r_.serverStatus = ServerStatus::Answered;
    answered_ = true;
    if (resp->StatusCode == 200) {
      body = resp->Body;
      return true;
    }
    // A 404 is a proper answer, "the CA holds none": true with an empty body. Callers must test
    // the body as well as the result.
    if (resp->StatusCode == 404) return true;
    r_.notes.push_back(fmt::format("the Puppet server's CA answered {} with status {}", endpoint, resp->StatusCode));
    return false;
  }
  // Whether the server answered any request.
  bool Answered() const { return answered_; }

 private:
  Report& r_;
  const puppet::Service& service_;
  const certs::CABundle* trusted_;
  bool answered_ = false;
};

void askCA(Report& r, Asker& ask, const Local& local);

// Needs r.server, r.port and r.certname to be set; Gather checks the server and the name before
// the call and fills the port together with the server.
void askServer(Report& r, const agentinfo::PuppetConf& conf, const Local& local, const Options& options) {
  // Where the agent finds its CA: ca_server and ca_port, else its servers
  // in the order it tries them (server_list), each until one answers.
  const puppet::Network network = puppet::ConfiguredNetwork(conf);
  std::vector<puppet::ServerAddress> candidates = network.CAServers();
  if (candidates.empty()) candidates.push_back({*r.server, *r.port});
  std::string errors;
  for (const puppet::ServerAddress& ca : candidates) {
    config::Config cfg;
    cfg.Certname = *r.certname;
    cfg.OpenvoxServer = puppet::HostPortText(ca);
    // Through the agent's proxy (http_proxy_host), as the agent asks its CA.
    cfg.AgentProxy = network.ProxyURL();
    cfg.Opensource = true;
    puppet::Seams seams;
    seams.probeTimeout = options.requestTimeout;
    puppet::Service service = puppet::NewServiceWith(nullptr, shell::DefaultRunner(), cfg, std::nullopt, seams);
    // The agent's CA, when it has one, vouches for the server; a host that
    // has none trusts nothing the server says but what it says about itself.
    Asker ask(r, service, local.ca ? &*local.ca : nullptr);
    // Remembers how many notes there were, so that those added while asking a server that was
    // never heard can be dropped before the next one is tried.
    const std::size_t notes = r.notes.size();
    // Asker::get refuses to ask while the status is Unreachable, so without this reset the failure
    // of one candidate would silence all those after it.
    r.serverStatus = ServerStatus::NotAsked;
    r.serverError.reset();
    askCA(r, ask, local);
    // A server that answered once and then failed also ends the search: its partial answers stay
    // in the report with the status Unreachable, and are not mixed with those of another server.
    if (r.serverStatus != ServerStatus::Unreachable || ask.Answered()) return;
    // Not heard at all: the agent would go on to the next one.
    r.notes.resize(notes);
    // Joins the failures in the order tried: two silent servers give "first error; second error".
    errors += (errors.empty() ? "" : "; ") + r.serverError.value_or("");
  }
  // With a single candidate r.serverError already holds its message.
  if (candidates.size() > 1) r.serverError = errors;
}

// Takes one of three paths: the host has a certificate, has only a request, or has neither. Each
// question can fail on its own, and then the field it would have filled stays unset, which Decide
// and the notes read as "not known".
void askCA(Report& r, Asker& ask, const Local& local) {
  const std::string name = api::escapePathSegment(*r.certname);
  std::optional<std::string> body;

  if (r.certificate) {
    if (ask.get("certificate/" + name, body)) {
      // The empty string only gives the expression a value when there is no body; the !body test
      // comes first, so it is never compared.
      auto theirs = body ? certs::CertificateFingerprint(*body) : Result<std::string>(std::string());
      if (!body) {
        r.certificate->onServer = "missing";
      } else if (theirs) {
        r.certificate->onServer = *theirs == r.certificate->sha256 ? "same" : "other";
      } else {
        r.notes.push_back("the Puppet server's CA did not answer with a certificate for " + *r.certname);
      }
    }
    // Asked even when the question above got an odd status, since revocation is a separate matter.
    // If the CRL is missing or cannot be checked, revoked stays unset, and Decide treats that as
    // not revoked.
    if (ask.get("certificate_revocation_list/ca", body) && body) {
      auto revoked = certs::IsRevoked(*body, *local.certificatePem, local.ca ? &*local.ca : nullptr);
      if (revoked) {
        r.certificate->revoked = *revoked;
      } else {
        unreadable(r, "the Puppet server's CRL", revoked.error());
      }
    }
    return;
  }
  if (r.request) {
    if (!ask.get("certificate_request/" + name, body)) return;
    if (body) {
      auto theirs = certs::RequestFingerprint(*body);
      // An answer that cannot be read as a request counts as "other", the same as a different
      // fingerprint.
      r.request->onServer = theirs && *theirs == r.request->sha256 ? "waiting" : "other";
      return;
    }
    // No pending request means it was either signed or dropped; whether a certificate exists under
    // the name tells which.
    if (!ask.get("certificate/" + name, body)) return;
    if (!body) {
      r.request->onServer = "missing";
      return;
    }
    // A request and a certificate have different fingerprints, so the two are matched by
    // RequestMatchesCertificate instead of by comparing hashes.
    auto ours = certs::RequestMatchesCertificate(*local.requestPem, *body);
    r.request->onServer = ours && *ours ? "signed" : "other";
    return;
  }
  // Neither: a certificate the server holds for the name would stop an
  // enrolment under it.
  if (ask.get("certificate/" + name, body) && body) {
    r.notes.push_back(fmt::format(
        "the Puppet server holds a certificate for {} that this host does not have: before this host can enrol "
        "under that name, run on the server: puppetserver ca clean --certname {}",
        *r.certname, *r.certname));
    r.foreignCertificateOnServer = true;
  }
}

}  // namespace

std::string_view StateName(State s) {
  switch (s) {
    case State::Enrolled: return "enrolled";
    case State::AwaitingSignature: return "awaiting-signature";
    case State::Revoked: return "revoked";
    case State::CertificateMismatch: return "certificate-mismatch";
    case State::NotEnrolled: return "not-enrolled";
    case State::Disabled: return "disabled";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new state is added without a name.
  return "not-enrolled";
}

// Gives each state its own status, with 0 for Enrolled alone. Gather replaces the result when the
// server is unreachable.
int StateExitStatus(State s) {
  switch (s) {
    case State::Enrolled: return 0;
    case State::NotEnrolled: return 2;
    case State::AwaitingSignature: return 3;
    case State::Revoked: return 4;
    case State::CertificateMismatch: return 5;
    case State::Disabled: return 6;
  }
  return 2;
}

std::string_view ServerStatusName(ServerStatus s) {
  switch (s) {
    case ServerStatus::NotAsked: return "not-asked";
    case ServerStatus::Answered: return "answered";
    case ServerStatus::Unreachable: return "unreachable";
  }
  return "not-asked";
}

// Finds the last "install started" record and the first "install ended" after it. For started,
// ended with 0, started, it returns the second start without an exit status, which Render shows as
// cut short. A log with no start gives nothing.
std::optional<LastInstall> ParseLastInstall(std::string_view log) {
  std::optional<LastInstall> last;
  // True between a start and its end. It also guards the dereference of last below: open is set
  // only after last has a value.
  bool open = false;
  std::size_t pos = 0;
  while (pos < log.size()) {
    std::size_t end = log.find('\n', pos);
    // A last line without a line feed runs to the end of the log: with 10 bytes left from 0, end
    // is 10 and pos becomes 11, which ends the loop.
    if (end == std::string_view::npos) end = log.size();
    std::string_view line = log.substr(pos, end - pos);
    pos = end + 1;
    // Only the two records matter: skip the rest without parsing it.
    if (line.find("\"install started\"") == std::string_view::npos &&
        line.find("\"install ended\"") == std::string_view::npos) {
      continue;
    }
    // The text search above may hit another field, so msg itself decides. A line cut off in the
    // middle of writing parses to a discarded value and is skipped.
    auto record = json::parse(line, nullptr, false);
    if (!record.is_object() || !record.contains("msg") || !record["msg"].is_string()) continue;
    const std::string msg = record["msg"].get<std::string>();
    if (msg == "install started") {
      last = LastInstall{};
      if (record.contains("time") && record["time"].is_string()) last->time = record["time"].get<std::string>();
      open = true;
    } else if (msg == "install ended" && open) {
      if (record.contains("exit_status") && record["exit_status"].is_number_integer()) {
        last->exitStatus = record["exit_status"].get<int>();
      }
      open = false;
    }
  }
  return last;
}

agentinfo::Agent DetectAgent(shell::Runner& runner, const agentinfo::Options& options) {
  agentinfo::Agent a = agentinfo::Detect(runner, options);
  if (a.product != agentinfo::Product::None) return a;
  // With no agent detected, looks again under the name openvox-agent and then clears product,
  // package, program flag and layout. The other fields Inspect filled remain, so Gather can still
  // use the configuration and the SSL directory.
  agentinfo::Agent left = agentinfo::Inspect({"openvox-agent", "", ""}, false, options);
  left.product = agentinfo::Product::None;
  left.package.clear();
  left.programPresent = false;
  left.layout = agentinfo::Layout::None;
  return left;
}

// Ranks the findings: revocation beats a mismatch, a certificate beats a request, and the disabled
// lock is applied last.
State Decide(const Report& r) {
  State s = State::NotEnrolled;
  if (r.certificate) {
    const auto& on = r.certificate->onServer;
    if (r.certificate->revoked.value_or(false)) {
      // An unset onServer means the server gave no usable answer, and the host's own certificate
      // then suffices for Enrolled. "missing" counts as a mismatch, just as "other" does.
      s = State::Revoked;
    } else if (on && *on != "same") {
      s = State::CertificateMismatch;
    } else {
      s = State::Enrolled;
    }
  } else if (r.request) {
    // Without an answer a local request is taken to be waiting. "signed" and "missing" match
    // neither branch and leave NotEnrolled, since the host holds no certificate yet.
    const std::string on = r.request->onServer.value_or("waiting");
    if (on == "waiting") {
      s = State::AwaitingSignature;
    } else if (on == "other") {
      s = State::CertificateMismatch;
    }
  } else if (r.foreignCertificateOnServer) {
    s = State::CertificateMismatch;
  }
  // An agent an administrator disabled does not run, whatever it holds;
  // what the server must settle first still shows.
  if (r.disabled && s != State::Revoked && s != State::CertificateMismatch) s = State::Disabled;
  return s;
}

Report Gather(const agentinfo::Agent& agent, const Options& options) {
  Report r;
  r.version = settings::kVersion;
  r.agent = agent;
  if (!options.pinnedVersion.empty()) r.pinnedVersion = options.pinnedVersion;
  r.upgradeAvailable = r.pinnedVersion && agent.UpgradeAvailable();
  // Callers can supply the clock, which makes daysLeft repeatable.
  const std::int64_t now = options.now ? options.now() : static_cast<std::int64_t>(std::time(nullptr));
  const bool confExists = exists(agent.puppetConf);
  // Governs both the mode and whether server and port are reported; without either setting
  // r.server stays unset and the server is not asked.
  const bool serverSet = agent.conf.Agent("server").has_value() || agent.conf.Agent("server_list").has_value();
  // The mode stays unset without puppet.conf, and also when there is neither a marker nor a
  // server.
  if (confExists) {
    if (exists(options.marker)) {
      r.mode = serverSet ? "opensource" : "masterless";
    } else if (serverSet) {
      r.mode = "managed";
    }
  }
  const agentinfo::Enrolment& e = agent.enrolment;
  if (!e.environment.empty()) r.environment = e.environment;

  Local local;
  const std::string& certname = e.certname;
  if (!agent.sslDir.empty() && !certname.empty()) {
    std::string certPath = agent.sslDir + "/certs/" + certname + ".pem";
    std::string requestPath = agent.sslDir + "/certificate_requests/" + certname + ".pem";
    if (exists(certPath)) {
      auto pem = ReadFile(certPath);
      // A read failure is carried over into info, so the else branch notes read and parse errors
      // alike.
      auto info = pem ? certs::ReadCertificateInfo(*pem) : Result<certs::CertificateInfo>(Fail(pem.error()));
      if (info) {
        local.certificatePem = *pem;
        Certificate c;
        c.sha256 = info->sha256;
        c.notAfter = info->notAfter;
        std::int64_t left = info->notAfter - now;
        // Rounds down, where plain division would round towards zero. 86399 seconds left give 0
        // days; one second past expiry gives -((1 + 86399) / 86400) = -1, and 86401 past give -2.
        // A negative count thus means expired, which the note below relies on.
        c.daysLeft = static_cast<long>(left >= 0 ? left / 86400 : -((-left + 86399) / 86400));
        r.certificate = c;
      } else {
        unreadable(r, "the agent's certificate " + certPath, info.error());
      }
    } else if (exists(requestPath)) {
      auto pem = ReadFile(requestPath);
      auto fingerprint = pem ? certs::RequestFingerprint(*pem) : Result<std::string>(Fail(pem.error()));
      if (fingerprint) {
        local.requestPem = *pem;
        r.request = Request{*fingerprint, std::nullopt};
      } else {
        unreadable(r, "the agent's certificate request " + requestPath, fingerprint.error());
      }
    }
    // A missing or malformed ca.pem adds no note; it shows as an absent CA fingerprint.
    if (auto pem = ReadFile(agent.sslDir + "/certs/ca.pem")) {
      if (auto bundle = certs::ParseCABundle(*pem)) {
        local.ca = *bundle;
        r.caSHA256 = bundle->Fingerprint();
      }
    }
  }
  // The name is reported only when something on the host belongs to an agent: a configuration, an
  // installed agent, a certificate or a request.
  if (confExists || agent.Installed() || r.certificate || r.request) {
    if (!certname.empty()) r.certname = certname;
  }
  if (confExists && serverSet) {
    r.server = e.server;
    r.port = e.port;
  }

  // Every layout other than Distribution uses the all-in-one directory.
  const std::string& stateDir =
      agent.layout == agentinfo::Layout::Distribution ? options.distributionStateDir : options.allInOneStateDir;
  // The run state of an agent that is gone says nothing about this host.
  if (agent.Installed()) {
    readDisabled(r, stateDir + "/agent_disabled.lock");
    readLastRun(r, stateDir + "/last_run_report.yaml");
  }

  // Read whether or not an agent is installed, so an install that broke off before it got that far
  // still shows.
  readLastInstall(r, options.installLog);

  // These tests also cover the values askServer dereferences. When they fail, the certificate's or
  // request's onServer stays unset.
  if (!options.offline && r.server && r.certname && (confExists || r.certificate || r.request)) {
    askServer(r, agent.conf, local, options);
  }

  const std::string name = r.certname.value_or("");
  if (r.certificate) {
    const Certificate& c = *r.certificate;
    std::string day = certs::FormatUTC(c.notAfter).substr(0, 10);
    if (c.daysLeft < 0) {
      r.notes.push_back(fmt::format("the certificate of {} expired on {}", name, day));
    } else if (c.daysLeft < kExpiryWarningDays) {
      // The last day reads "in 0 days"; only a count of 1 takes the singular.
      r.notes.push_back(fmt::format("the certificate of {} expires on {}, in {} day{}", name, day, c.daysLeft,
                                    c.daysLeft == 1 ? "" : "s"));
    }
    if (c.revoked.value_or(false)) {
      r.notes.push_back(fmt::format("the Puppet server has revoked the certificate of {}: to enrol this host again, run "
                                    "puppetserver ca clean --certname {} on the server, then fenwarde-install "
                                    "--reenrol here",
                                    name, name));
    } else if (c.onServer == "other") {
      r.notes.push_back(fmt::format("the Puppet server's certificate for {} is another one than this host's", name));
    } else if (c.onServer == "missing") {
      r.notes.push_back(fmt::format("the Puppet server holds no certificate for {}", name));
    }
  } else if (r.request) {
    // Falls back to "" and not to "waiting" as Decide does: the notes below speak for the server
    // and need an actual answer from it.
    const std::string on = r.request->onServer.value_or("");
    if (on == "waiting") {
      r.notes.push_back(fmt::format("the request waits for the server's signature: compare its SHA-256 with "
                                    "puppetserver ca list, then puppetserver ca sign --certname {}",
                                    name));
    } else if (on == "signed") {
      r.notes.push_back(fmt::format("the Puppet server has signed the request of {}: the agent fetches its certificate "
                                    "on its next run (run fenwarde-install again)",
                                    name));
    } else if (on == "missing") {
      r.notes.push_back(fmt::format("the Puppet server holds no request for {} (refused or cleaned): the agent sends it "
                                    "again on its next run",
                                    name));
    } else if (on == "other") {
      r.notes.push_back(fmt::format("the Puppet server holds another request, or a certificate for another key, for {}",
                                    name));
    }
  }
  if (r.upgradeAvailable) {
    r.notes.push_back(fmt::format("OpenVox agent {} is older than the pinned {}: fenwarde-install upgrades it in place, "
                                  "keeping its certificate",
                                  agent.upstream, *r.pinnedVersion));
  }
  // Must follow askServer, which fills onServer, revoked and foreignCertificateOnServer.
  r.state = Decide(r);
  // Unreachable overrides the exit status only; r.state still tells what the local files and any
  // earlier answers gave.
  r.exitStatus = r.serverStatus == ServerStatus::Unreachable ? kExitUnreachable : StateExitStatus(r.state);
  return r;
}

namespace {

template <typename T>
json orNull(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

// For fields that mark absence by an empty text and not by an optional.
json textOrNull(std::string_view s) { return s.empty() ? json(nullptr) : json(std::string(s)); }

}  // namespace

std::string EncodeJSON(const Report& r) {
  const agentinfo::Agent& a = r.agent;
  // Each begins as null and becomes an object only when there is something to tell, so the keys
  // below are in the output either way.
  json certificate = nullptr, request = nullptr, lastRun = nullptr, disabled = nullptr, lastInstall = nullptr;
  if (r.lastInstall) {
    lastInstall = json{{"time", orNull(r.lastInstall->time)}, {"exit_status", orNull(r.lastInstall->exitStatus)}};
  }
  if (r.certificate) {
    const Certificate& c = *r.certificate;
    certificate = json{{"sha256", c.sha256},
                       {"not_after", certs::FormatUTC(c.notAfter)},
                       {"days_left", c.daysLeft},
                       {"on_server", orNull(c.onServer)},
                       {"revoked", orNull(c.revoked)}};
  }
  if (r.request) request = json{{"sha256", r.request->sha256}, {"on_server", orNull(r.request->onServer)}};
  if (r.disabled) disabled = json{{"message", orNull(r.disabledMessage)}};
  if (r.lastRun) {
    const LastRun& l = *r.lastRun;
    lastRun = json{{"time", orNull(l.time)},
                   {"status", orNull(l.status)},
                   {"environment", orNull(l.environment)},
                   {"pending_changes", orNull(l.pendingChanges)}};
  }
  // A braced list made up of pairs that start with a string becomes a JSON object, and
  // ordered_json keeps the keys in the order written here.
  json j{
      {"schema", kSchema},
      {"state", std::string(StateName(r.state))},
      {"exit_status", r.exitStatus},
      {"version", r.version},
      {"mode", orNull(r.mode)},
      {"agent",
       json{{"product", textOrNull(agentinfo::ProductName(a.product))},
            {"package", textOrNull(a.package)},
            {"version", textOrNull(a.version)},
            {"layout", textOrNull(agentinfo::LayoutName(a.layout))},
            {"installed", a.Installed()},
            {"pinned_version", orNull(r.pinnedVersion)},
            {"upgrade_available", r.upgradeAvailable}}},
      {"certname", orNull(r.certname)},
      {"server",
       json{{"host", orNull(r.server)},
            {"port", orNull(r.port)},
            {"status", std::string(ServerStatusName(r.serverStatus))},
            {"error", orNull(r.serverError)}}},
      {"environment", orNull(r.environment)},
      {"ca_sha256", orNull(r.caSHA256)},
      {"certificate", certificate},
      {"request", request},
      {"disabled", disabled},
      {"last_run", lastRun},
      {"last_install", lastInstall},
      {"notes", r.notes},
  };
  // Texts the host or the server gave that are not valid UTF-8 come out with
  // U+FFFD in place of the bad bytes, never refused.
  return j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

namespace {

using prettyfmt::Green;
using prettyfmt::Red;
using prettyfmt::White;
using prettyfmt::Yellow;

// A value from the host or the server, shown on one line.
std::string shown(std::string_view s) { return text::StripControlChars(s); }

std::string stateText(State s) {
  std::string name(StateName(s));
  switch (s) {
    case State::Enrolled: return Green(name);
    case State::Revoked:
    case State::CertificateMismatch: return Red(name);
    // Covers the states that wait or need a step but are no conflict: awaiting-signature,
    // not-enrolled and disabled.
    default: return Yellow(name);
  }
}

// Turns the onServer words set by askCA into a phrase to append, empty when there was no answer.
// "missing" and "other" read differently for a request, hence the flag; the last line handles
// "other".
std::string onServerText(const std::optional<std::string>& on, bool request) {
  if (!on) return "";
  if (*on == "same") return ", the server's";
  if (*on == "waiting") return ", the server holds it and has not signed it";
  if (*on == "signed") return ", signed by the server, not fetched yet";
  if (*on == "missing") return request ? ", the server holds no request for it" : ", the server holds none";
  return request ? ", the server holds another request or certificate" : ", the server holds another one";
}

}  // namespace

// Collects all rows before printing any, because the padding depends on the longest label. Rows
// for the request and the agent lock appear only when set; the others show a "none" text instead.
std::string Render(const Report& r) {
  std::vector<std::pair<std::string, std::string>> rows;
  const agentinfo::Agent& a = r.agent;
  auto add = [&](std::string label, std::string value) { rows.emplace_back(std::move(label), std::move(value)); };
  // Text from the host goes through shown() before it is coloured; stripping control characters
  // afterwards would also damage any colour codes.
  std::string agent = a.Installed() ? Yellow(shown(a.Describe())) : Yellow("not installed");
  if (r.pinnedVersion) {
    agent += White(", pinned ") + Yellow(*r.pinnedVersion);
    if (r.upgradeAvailable) {
      agent += White(": ") + Yellow("upgrade available");
    } else if (a.Installed() && a.product == agentinfo::Product::OpenVox &&
               agentinfo::CompareVersions(a.upstream, *r.pinnedVersion) > 0) {
      agent += White(": newer");
    }
  }
  add("agent", agent);
  add("mode", Yellow(r.mode.value_or("none")));
  add("certname", Yellow(r.certname ? shown(*r.certname) : "none"));
  if (r.server) {
    std::string server = Yellow(fmt::format("{}:{}", shown(*r.server), r.port.value_or(0)));
    switch (r.serverStatus) {
      case ServerStatus::Answered: server += White(", answered"); break;
      case ServerStatus::Unreachable:
        server += ", " + Red("unreachable") + White(": " + shown(r.serverError.value_or("")));
        break;
      case ServerStatus::NotAsked: server += White(", not asked"); break;
    }
    add("server", server);
  } else {
    add("server", Yellow("none"));
  }
  add("environment", r.environment ? Yellow(shown(*r.environment)) : White("none set (the agent asks for production)"));
  add("CA", r.caSHA256 ? White("SHA-256 ") + Yellow(*r.caSHA256) : Yellow("none"));
  if (r.certificate) {
    const Certificate& c = *r.certificate;
    std::string v = White("SHA-256 ") + Yellow(c.sha256) + White(", valid until ") +
                    Yellow(certs::FormatUTC(c.notAfter).substr(0, 10)) +
                    White(fmt::format(" ({} days)", c.daysLeft)) + White(onServerText(c.onServer, false));
    // An unset value prints nothing, so "not revoked" appears only after the CRL was really
    // checked.
    if (c.revoked) v += *c.revoked ? ", " + Red("revoked") : White(", not revoked");
    add("certificate", v);
  } else {
    add("certificate", Yellow("none"));
  }
  if (r.request) {
    add("request", White("SHA-256 ") + Yellow(r.request->sha256) + White(onServerText(r.request->onServer, true)));
  }
  if (r.disabled) {
    add("agent lock", Red("disabled") + (r.disabledMessage ? White(": ") + Yellow(shown(*r.disabledMessage)) : ""));
  }
  if (r.lastRun) {
    const LastRun& l = *r.lastRun;
    std::string v = Yellow(shown(l.time.value_or("at an unknown time")));
    if (l.status) v += White(", ") + Yellow(shown(*l.status));
    if (l.environment) v += White(", environment ") + Yellow(shown(*l.environment));
    if (l.pendingChanges) {
      v += White(fmt::format(", {} pending change{}", *l.pendingChanges, *l.pendingChanges == 1 ? "" : "s"));
    }
    add("last run", v);
  } else {
    add("last run", Yellow("none"));
  }
  if (r.lastInstall) {
    const LastInstall& l = *r.lastInstall;
    std::string v = Yellow(shown(l.time.value_or("at an unknown time")));
    // No exit status here means ParseLastInstall took none from an end record for the last start.
    if (l.exitStatus) {
      v += White(", ended with exit status ") + (*l.exitStatus == 0 ? Green("0") : Red(std::to_string(*l.exitStatus)));
    } else {
      v += White(", ") + Red("never ended") + White(" (cut short)");
    }
    add("last install", v);
  } else {
    add("last install", Yellow("none recorded"));
  }

  // Measured on the bare labels, since colour codes would add to the length. The longest sets the
  // column: "last install" has 12 characters and gets 2 spaces, "CA" gets 12 - 2 + 2 = 12. As
  // width is the maximum, the unsigned subtraction cannot wrap.
  std::size_t width = 0;
  for (const auto& [label, value] : rows) width = std::max(width, label.size());
  std::string out = fmt::format("\n {}  {} {}\n", "⚙️", White("state"), stateText(r.state));
  for (const auto& [label, value] : rows) {
    out += "   " + White(label) + std::string(width - label.size() + 2, ' ') + value + "\n";
  }
  // Notes can quote server errors and file paths, so they are stripped of control characters too.
  for (const auto& note : r.notes) out += fmt::format(" {}  {}\n", "⚠️", Yellow(shown(note)));
  return out;
}

}  // namespace fenwarde::status
