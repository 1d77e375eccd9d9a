// The uninstall verb: takes the agent off this host (or, with --dry-run,
// shows how), under the same rules as the install: one at a time, the
// install log's records, the result file, a clean stop.
#include <fmt/format.h>

#include "cmd/fenwarde-install/command.h"
#include "cmd/fenwarde-install/frame.h"
#include "fenwarde/settings.h"
#include "internal/app/app.h"
#include "internal/core/dryrun.h"
#include "internal/core/writer.h"
#include "internal/interrupt/interrupt.h"
#include "internal/logger/logger.h"
#include "internal/result/result.h"

namespace fenwarde::command {

namespace {

struct UninstallOptions {
  bool help = false, assumeYes = false, purge = false, dryRun = false, debug = false, removeDependents = false;
  std::string resultFile;
};

Verb uninstallVerb(UninstallOptions& o) {
  Verb v;
  v.name = "uninstall";
  v.summary = "Take the agent off this host: its service, package and configuration (the SSL directory is kept aside)";
  v.examples =
      "\n"
      "\t$ fenwarde-install uninstall --dry-run\n"
      "\t$ fenwarde-install uninstall --yes --result-file /var/lib/fenwarde-install/result.json\n"
      "\t";
  v.options = {
      {"", "debug", "", "Enable debug logs", "", &o.debug},
      {"", "dry-run", "", "Print what the uninstall would do; change nothing", "", &o.dryRun},
      {"h", "help", "", "help for uninstall", "", &o.help},
      {"", "purge", "",
       "Delete the agent's SSL directory (its private key and certificate) instead of moving it aside", "",
       &o.purge},
      {"", "remove-dependents", "",
       "Also remove the packages that depend on the agent's (without it, uninstall names them and stops)", "",
       &o.removeDependents},
      {"", "result-file", "string",
       "Write how the run ended, as one JSON object, to this file (mode 0600) at the end of every run", "",
       &o.resultFile},
      {"y", "yes", "", "Answer the confirmation with yes, without asking", "", &o.assumeYes},
  };
  return v;
}

int runUninstall(int argc, char** argv, const std::vector<std::string>& args) {
  UninstallOptions o;
  Parsed parsed;
  if (auto done = ParseVerb(uninstallVerb(o), args, o.help, parsed)) return *done;
  // A dry run acts on nothing from here on (see dryrun.h).
  if (o.dryRun) dryrun::Begin();
  std::optional<std::string> resultFile;
  if (parsed.Given("result-file")) resultFile = o.resultFile;
  auto frame = Frame::Open({"uninstall", o.dryRun, resultFile, JoinArguments(argc, argv)});
  if (!frame) {
    logger::Error(frame.error().Message());
    return 1;
  }
  result::Update([&](result::RunResult& r) {
    r.dryRun = o.dryRun;
    r.version = settings::kVersion;
  });
  result::DeclareSteps(app::UninstallStepNames());
  int status = [&]() -> int {
    if (!(*frame)->Start(o.debug)) return 1;
    app::UninstallOptions options{o.assumeYes, o.purge, o.debug, o.removeDependents};
    Error err = o.dryRun ? app::PlanUninstall(options) : app::Uninstall(options);
    // A stop signal ends it with its own error, whatever the step it cut
    // short returned.
    if (Error stopping = interrupt::Err()) err = stopping;
    if (err.Is(app::ErrNotOurAgent) || err.Is(app::ErrDependents)) {
      logger::Error(err.Message());
      return (*frame)->RefusedWith(err.Message());
    }
    if (err) return (*frame)->Failed(err);
    return 0;
  }();
  return (*frame)->Close(status);
}

}  // namespace

VerbEntry UninstallVerb() {
  return MakeVerbEntry(&uninstallVerb, [](int argc, char** argv, const std::vector<std::string>& args, const Flows&) {
    return runUninstall(argc, argv, args);
  });
}

}  // namespace fenwarde::command
