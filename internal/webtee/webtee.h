// The remote-logged command runner: runs one shell command under bash and
// streams every line it writes, on standard output and standard error, to
// the operator's log server over the SendLog call; a command that cannot
// run or fails is reported to the management API.
#pragma once

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/core/error.h"
#include "internal/kestova/client.h"

namespace fenwarde::webtee {

// The agent's detailed exit codes that count as success; on Turris OS 4 as
// well (see shouldIgnorePuppetAgentError). Shared with the agent service.
inline const std::set<int> SuccessExitCodes{0, 2, 6};

// Whether a command's exit code is an accepted agent result: the command
// line contains "puppet agent" and the code is accepted. -1 (ended by a
// signal) never is.
bool shouldIgnorePuppetAgentError(const std::vector<std::string>& command, int exitCode);

// How the command of one run ended, for callers that judge it themselves
// (the agent's own exit code).
struct RunOutcome {
  bool started = false;  // the command could be started
  int exitCode = -1;     // its exit status; -1 when it did not exit
  int signal = 0;        // the signal that ended it, or 0
};

// The settings of one run.
class WebTeeConfig {
 public:
  WebTeeConfig(std::string server, bool continueOnDisconnect, std::vector<std::string> command,
               std::string cert, bool noTLS)
      : server_(std::move(server)),
        continueOnDisconnect_(continueOnDisconnect),
        command_(std::move(command)),
        cert_(std::move(cert)),
        noTLS_(noTLS) {}

  const std::string& Server() const { return server_; }
  bool ContinueOnDisconnect() const { return continueOnDisconnect_; }
  const std::vector<std::string>& Command() const { return command_; }
  const std::string& Cert() const { return cert_; }
  bool NoTLS() const { return noTLS_; }

 private:
  std::string server_;
  bool continueOnDisconnect_;
  std::vector<std::string> command_;
  std::string cert_;
  bool noTLS_;
};

// What tests change about a Webtee; the defaults are the program's own.
struct Seams {
  bool noTLS = false;
  std::string shell = "/bin/bash";
  // Upper bounds on one send and on the wait for the server's reply, after
  // which the call is cancelled, so that a stalled log server cannot hold
  // the install up.
  std::chrono::milliseconds sendTimeout{30000};
  std::chrono::milliseconds replyTimeout{30000};
  // A connection to the log server that no run has used for longer is not
  // used again (a firewall may have dropped it without a word): the next run
  // connects afresh.
  std::chrono::milliseconds channelIdleLimit{60000};
};

// What the runs of a Webtee and of its copies share (defined in webtee.cpp).
struct logServerState;

// Built once per agent service; runs do not overlap. Copies share the
// connection to the log server and what the runs learn about it:
//  - The trusted roots, the credentials and the gRPC channel are made by the
//    first run and used by every later one, each run opening its own call
//    on it; a run whose call could not be opened, or one that comes after
//    the channel has been idle for a while, starts with a new channel. (A new connection costs far more than
//    the command: gRPC parses the whole trust store again for each one.)
//  - Once a log call has run out of its send or reply bound, later runs do
//    not wait for the server again (their output is read and dropped), so a
//    stalled log server costs one bound per install, not one per command.
class Webtee {
 public:
  // kestovaAPIURL is the log server's address, "host:port".
  Webtee(std::string kestovaAPIURL, std::shared_ptr<api::KestovaClient> kestovaAPI, Seams seams = {});

  // Runs the command (its words joined with blanks) with "/bin/bash -c";
  // its output goes to the log server only. Empty on success. `outcome`,
  // when given, receives how the command ended.
  Error RemoteLogKestova(std::vector<std::string> command, std::string certname,
                         RunOutcome* outcome = nullptr) const;

  const std::string& KestovaAPIURL() const { return kestovaAPIURL_; }

 private:
  Error run(std::vector<std::string> command, std::string certname, RunOutcome& outcome) const;

  std::string kestovaAPIURL_;
  std::shared_ptr<api::KestovaClient> kestovaAPI_;
  Seams seams_;
  std::shared_ptr<logServerState> server_;
};

// The log server is the management API's host, port 443: the beta API's
// when KESTOVA_ENV is exactly "1", else production's. Cannot fail.
Webtee NewWebtee(std::shared_ptr<api::KestovaClient> client);

}  // namespace fenwarde::webtee
