// The machine-readable result of a run (--result-file): one JSON object that
// says how the run ended and what it learned, for orchestration tools that
// would otherwise scrape the screen. The run fills one process-wide record
// as it goes; the command writes it once, at the end.
//
// The format is stable: fields may be added, none renamed or removed, and a
// value the run did not learn is null. It never holds a secret (the install
// token, a challenge password): only names, addresses, digests and the
// error texts, which never carry one either.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"

namespace fenwarde::result {

inline constexpr int kSchema = 1;

// How a run ended.
inline constexpr std::string_view kEnrolled = "enrolled";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kDeclined = "declined";
inline constexpr std::string_view kDisabled = "disabled";
inline constexpr std::string_view kRefused = "refused";
inline constexpr std::string_view kInterrupted = "interrupted";
inline constexpr std::string_view kAwaitingSignature = "awaiting-signature";
inline constexpr std::string_view kPlanned = "planned";
// An uninstall: the agent and its files removed; nothing there to remove.
inline constexpr std::string_view kRemoved = "removed";
inline constexpr std::string_view kAbsent = "absent";

// One step of the install: "ok", "failed", or "skipped" (it did not run;
// its duration is then unknown).
struct Step {
  std::string name;
  std::string result = "skipped";
  std::optional<long long> ms;
};

// The agent that was on the host before the run, when one was found: its
// package (or gem), version as the package database has it, layout
// ("all-in-one" or "distribution"), certname and certificate's SHA-256, and
// whether the run kept it (a current OpenVox agent) rather than replaced it
// (or upgraded it in place: RunResult::agentUpgraded).
struct PreviousAgent {
  std::string package;
  std::string version;
  std::string layout;
  std::optional<std::string> certname;
  std::optional<std::string> certificateSHA256;
  bool kept = false;
};

struct RunResult {
  std::string outcome;
  int exitStatus = 0;
  // "managed", "opensource" or "masterless"; for an uninstall, the mode of
  // the installation it found (empty: none found, or it could not tell).
  std::string mode;
  bool dryRun = false;
  std::string version;
  std::optional<std::string> certname;
  std::optional<std::string> server;  // the host name the agent talks to
  std::optional<int> port;
  // The Puppet servers as given, "HOST:PORT" each, in the agent's order.
  std::optional<std::vector<std::string>> servers;
  std::optional<std::string> caServer;  // --ca-server's host name
  std::optional<int> caPort;
  std::optional<std::string> proxy;     // --agent-proxy, "http://HOST:PORT"
  std::optional<std::string> environmentRequested;
  std::optional<std::string> environmentPlaced;  // where the server placed the node
  std::optional<std::string> agentPackage;       // the package file (or gem) of this run
  std::optional<std::string> agentSHA256;        // its SHA-256, lower-case hex
  bool agentInstalled = false;                   // the agent's command is on the host at the end
  // The agent's version on the host at the end, as its package database has
  // it (the one found before the run until the package step is over).
  std::optional<std::string> agentVersion;
  bool agentUpgraded = false;                    // this run upgraded an older OpenVox agent in place
  std::optional<PreviousAgent> previousAgent;    // the agent found before the run
  std::optional<std::string> caSHA256;           // the CA the agent trusts, as the agent prints it
  std::optional<std::string> certificateSHA256;  // the agent's certificate, likewise
  std::optional<long> pendingChanges;
  std::vector<Step> steps;
  std::optional<std::string> error;
  std::optional<std::string> installLog;
};

// The JSON object, members in the documented order, one line, ending in a
// line feed.
std::string Encode(const RunResult& r);

// Replaces `path` atomically with the encoded result, mode 0600: a
// temporary file beside it, flushed to disk, renamed over the final name (a
// symbolic link there is replaced, not followed).
Error WriteFile(const std::string& path, const RunResult& r);

// What the run ended as: interrupted (an exit status of 128 + a signal);
// refused at start; a certificate request the server has not signed
// (`awaitingSignature`); failed; else what the flow said it ended as
// (declined, disabled), else planned for a dry run and enrolled otherwise.
std::string_view Classify(bool refused, bool failed, bool awaitingSignature, int exitStatus,
                          std::string_view flowOutcome, bool dryRun);

// The process-wide record. Every function is safe from any thread.
void Update(const std::function<void(RunResult&)>& change);
RunResult Snapshot();
// The install's steps in order, all skipped until they end.
void DeclareSteps(const std::vector<std::string>& names);
// A step that ran: ok or failed, and how long it took. A step that was not
// declared is added.
void StepEnded(std::string_view name, bool ok, long long ms);
// How the flow ended when it returns no error (declined, disabled).
void SetFlowOutcome(std::string_view outcome);
std::string FlowOutcome();
// Test seam: a fresh record.
void ResetForTesting();

}  // namespace fenwarde::result
