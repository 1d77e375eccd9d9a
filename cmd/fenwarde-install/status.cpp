// The status verb: what this host's agent holds and what the Puppet
// server's CA says about it, as a short list or one JSON object. Reads only.
#include <fmt/format.h>

#include "cmd/fenwarde-install/command.h"
#include "cmd/fenwarde-install/frame.h"
#include "internal/core/env.h"
#include "internal/core/writer.h"
#include "internal/logger/logger.h"
#include "internal/provisioner/provisioner.h"
#include "internal/shell/shell.h"
#include "internal/status/status.h"
#include "internal/system/system.h"

namespace fenwarde::command {

namespace {

struct StatusOptions {
  bool help = false, json = false, offline = false, debug = false;
};

// The table holds pointers into `o`, so `o` must outlive the verb and any parse made with it.
Verb statusVerb(StatusOptions& o) {
  Verb v;
  v.name = "status";
  v.summary = "Show whether this host is enrolled, with which server, its certificate and the agent's last run (reads "
              "only)";
  v.examples =
      "\n"
      "\t$ fenwarde-install status\n"
      "\t$ fenwarde-install status --json | jq -r .certificate.days_left\n"
      "\n"
      "\tExit status: 0 enrolled, 2 not-enrolled, 3 awaiting-signature, 4 revoked, 5 certificate-mismatch,\n"
      "\t6 disabled, 7 the Puppet server could not be asked, 1 a flag error\n"
      "\t";
  v.options = {
      {"", "debug", "", "Enable debug logs", "", &o.debug},
      {"h", "help", "", "help for status", "", &o.help},
      {"", "json", "", "Print one JSON object (schema 1) instead of the list", "", &o.json},
      {"", "offline", "", "Read this host's files only: ask the Puppet server nothing", "", &o.offline},
  };
  return v;
}

// Parses first, since the log level and the offline choice depend on the flags, then detects the
// agent, gathers the report from it and prints that in one of two forms. The exit status comes
// from the report, so it is the same for the list and for JSON.
int runStatus(const std::vector<std::string>& args) {
  StatusOptions o;
  Parsed parsed;
  // A value here is an exit status that ends the run before any detection; otherwise `o` and
  // `parsed` are filled.
  if (auto done = ParseVerb(statusVerb(o), args, o.help, parsed)) return *done;
  logger::InitLogger(nullptr, o.debug);
  // The package database's tools, wherever the caller's search path looks.
  (void)env::Set("PATH", system::kSystemPath);
  agentinfo::Options detection;
  detection.pinnedVersion = std::string(provisioner::agentVersion);
  status::Options options;
  options.offline = o.offline;
  // Detection and report must compare with the same pinned version, so one is copied from the
  // other.
  options.pinnedVersion = detection.pinnedVersion;
  options.installLog = env::Get("FENWARDE_INSTALL_LOG");
  // An unset variable and an empty one both lead to the default path.
  if (options.installLog.empty()) options.installLog = kInstallLogPath;
  status::Report report = status::Gather(status::DetectAgent(*shell::DefaultRunner(), detection), options);
  if (o.json) {
    // No banner here: the output has to stay a single JSON object for readers such as jq.
    Print(status::EncodeJSON(report));
  } else {
    PrintBanner();
    Print(status::Render(report));
  }
  return report.exitStatus;
}

}  // namespace

// The flows are ignored, because this verb dispatches to no installation.
VerbEntry StatusVerb() {
  return MakeVerbEntry(&statusVerb,
                       [](int, char**, const std::vector<std::string>& args, const Flows&) { return runStatus(args); });
}

}  // namespace fenwarde::command
