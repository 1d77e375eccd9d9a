// The status of a host: what the agent's own files say (the agent, its
// configuration, its certificate or a request waiting for the CA, the
// disabled-agent lock, its last run) and what the Puppet server's CA says
// about that certificate, read with the CA's unauthenticated GET requests
// only. Reads; changes nothing on the host and sends no secret.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agentinfo/agentinfo.h"
#include "internal/config/config.h"
#include "internal/shell/shell.h"

namespace fenwarde::status {

// The host's state, one of these, and the exit status of `status` for it.
enum class State { Enrolled, AwaitingSignature, Revoked, CertificateMismatch, NotEnrolled, Disabled };
// "enrolled", "awaiting-signature", "revoked", "certificate-mismatch",
// "not-enrolled", "disabled".
std::string_view StateName(State s);
// 0 enrolled, 2 not-enrolled, 3 awaiting-signature, 4 revoked,
// 5 certificate-mismatch, 6 disabled.
int StateExitStatus(State s);
// The exit status when the Puppet server could not be asked, whatever the
// state the host's own files give.
inline constexpr int kExitUnreachable = 7;

inline constexpr int kSchema = 1;

// Whether the Puppet server was asked.
enum class ServerStatus { NotAsked, Answered, Unreachable };
std::string_view ServerStatusName(ServerStatus s);  // "not-asked", "answered", "unreachable"

struct Certificate {
  std::string sha256;
  std::int64_t notAfter = 0;  // seconds since the epoch
  long daysLeft = 0;          // whole days until notAfter (negative: expired)
  // What the CA holds for the name: "same" (this certificate), "other" (a
  // certificate that is not this one), "missing" (none); unknown unless the
  // server answered.
  std::optional<std::string> onServer;
  // Whether the CA's revocation list names it; unknown unless it was read.
  std::optional<bool> revoked;
};

struct Request {
  std::string sha256;
  // What the CA holds for the name: "waiting" (this request), "signed" (a
  // certificate for this request's key, not fetched by the agent yet),
  // "other" (another request or a certificate for another key), "missing"
  // (neither); unknown unless the server answered.
  std::optional<std::string> onServer;
};

struct LastRun {
  std::optional<std::string> time;
  std::optional<std::string> status;
  std::optional<std::string> environment;
  std::optional<long> pendingChanges;
};

// The last install the install log records: when it started, and the exit
// status it ended with (unknown: it never ended, cut short by a crash or
// SIGKILL).
struct LastInstall {
  std::optional<std::string> time;
  std::optional<int> exitStatus;
};

struct Report {
  State state = State::NotEnrolled;
  int exitStatus = 2;
  std::string version;
  // "managed", "opensource", "masterless": how the installer set the host
  // up (its marker, and whether puppet.conf names a server); unknown
  // without a configuration.
  std::optional<std::string> mode;
  agentinfo::Agent agent;
  // The OpenVox agent version this installer installs, and whether the
  // agent is an older OpenVox that it upgrades in place.
  std::optional<std::string> pinnedVersion;
  bool upgradeAvailable = false;
  std::optional<std::string> certname;
  // The server the agent talks to, as its configuration names it.
  std::optional<std::string> server;
  std::optional<int> port;
  ServerStatus serverStatus = ServerStatus::NotAsked;
  std::optional<std::string> serverError;
  // The environment puppet.conf sets; unknown when it sets none.
  std::optional<std::string> environment;
  std::optional<std::string> caSHA256;
  std::optional<Certificate> certificate;
  std::optional<Request> request;
  // Neither a certificate nor a request here, but the server holds a
  // certificate for the name.
  bool foreignCertificateOnServer = false;
  // The agent is disabled (its lock exists), with the administrator's
  // message when it has one.
  bool disabled = false;
  std::optional<std::string> disabledMessage;
  std::optional<LastRun> lastRun;
  std::optional<LastInstall> lastInstall;
  // What the person should know besides: a certificate about to expire, a
  // request signed on the server, what could not be read.
  std::vector<std::string> notes;
};

// Within this many days of its end the certificate gets a note.
inline constexpr long kExpiryWarningDays = 30;

struct Options {
  // Where the agent keeps its run state (the disabled lock, the last-run
  // report), by layout.
  std::string allInOneStateDir = "/opt/puppetlabs/puppet/cache/state";
  std::string distributionStateDir = "/var/cache/puppet/state";
  std::string marker = std::string(config::kOpensourceMarkerPath);
  // The installer's install log; empty: not read.
  std::string installLog;
  // --offline: the server is not asked.
  bool offline = false;
  // The OpenVox agent version this installer installs (the detection's
  // pinned version); empty: unknown.
  std::string pinnedVersion;
  // Each request to the server, whole.
  std::chrono::milliseconds requestTimeout{5000};
  // Seconds since the epoch; null: the system clock.
  std::function<std::int64_t()> now;
};

// The agent that agentinfo::Detect finds; with none installed, an agent
// that is not installed but holds what the installer's layout (the
// all-in-one one) still has on the host: its configuration, its SSL
// directory.
agentinfo::Agent DetectAgent(shell::Runner& runner, const agentinfo::Options& options);

// The status of the host whose agent detection found `agent`: its files
// read, the server asked (unless offline, or there is nothing to ask), the
// state decided.
Report Gather(const agentinfo::Agent& agent, const Options& options);

// The last install of an install log's text: its "install started" record
// and the "install ended" that follows it. Lines that are not records are
// skipped. Nothing when it records no install.
std::optional<LastInstall> ParseLastInstall(std::string_view log);

// The state from what was found (the rules of Gather, for tests).
State Decide(const Report& r);

// One JSON object on one line, ending in a line feed (--json).
std::string EncodeJSON(const Report& r);

// The short aligned list a person reads.
std::string Render(const Report& r);

}  // namespace fenwarde::status
