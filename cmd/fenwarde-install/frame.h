// What the verbs that act on the host (install, uninstall) share around
// their work: the result file, the install log's records, one installer at
// a time, refusals at start, and how a stop signal ends the run.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/core/error.h"
#include "internal/core/writer.h"
#include "internal/instance/instance.h"
#include "internal/logger/logger.h"

namespace fenwarde::command {

// Where every run appends its records (FENWARDE_INSTALL_LOG overrides it).
inline constexpr const char* kInstallLogPath = logger::kInstallLogPath;

// The command line as the install log records it: URLs without their user
// information and query. The values of --csr-attribute are kept: they are
// on the command line, which every user of the host can read, so they are
// no secrets (the one secret attribute, the challenge password, comes from
// FENWARDE_CHALLENGE_PASSWORD only).
std::string JoinArguments(int argc, char** argv);

class Frame {
 public:
  struct Settings {
    // "install", "uninstall": the install log's "VERB started" and "VERB
    // ended" records.
    std::string verb;
    bool dryRun = false;
    // --result-file as given, if it was.
    std::optional<std::string> resultFile;
    // The arguments record (JoinArguments).
    std::string arguments;
  };

  // Before the banner: the result file's path checked, and a result left by
  // an earlier run removed, so that the file never describes another run
  // than the last; then (not in a dry run, which leaves one record at its
  // end) the install log opened and the start recorded. The error of a
  // result file that cannot be: the caller logs it and ends with 1.
  static Result<std::unique_ptr<Frame>> Open(Settings settings);

  // The run's start: the logger on standard error (debug records with
  // `debug`; a dry run does not say what it would log while acting, only
  // its warnings and errors, or everything with `debug`), the banner, a
  // warning when the install log could not be opened, and the instance
  // lock. false: another installer runs (logged and recorded as a
  // refusal).
  bool Start(bool debug);

 private:
  // One installer at a time, before the first question, request or command.
  // Where no lock can be taken at all (no /run), the run goes on without
  // one, with a warning. A dry run takes none: it would make the lock's
  // file, and it changes nothing that another installer could trip over.
  bool lock();

 public:

  // A refusal at start: "\n ❌ <text> <name>\n" (the name in yellow), or
  // "\n ❌ <text>\n"; its text is the result's error. Both return 1.
  int Refuse(std::string_view textPart, std::string_view name);
  int RefuseWith(std::string_view text);
  // A refusal whose line is a log record (already written).
  int RefusedWith(std::string_view text);
  bool Refused() const { return !refusal_.empty(); }

  // The error a flow ended with: logged once, and the run's status (1, or
  // 128 + the signal that stopped it).
  int Failed(const Error& err);
  const Error& FlowError() const { return flowErr_; }

  // Ends the run with `status`: a stop signal that arrived before or after
  // the work still makes it 128 + the signal; from here on signals change
  // nothing. The last record, then the result file (its outcome from the
  // refusal, the flow's error, `awaitingSignature`, the status and what the
  // flow said). Returns the final status.
  int Close(int status, bool awaitingSignature = false);

 private:
  explicit Frame(Settings s) : settings_(std::move(s)) {}

  Settings settings_;
  std::optional<std::string> resultPath_;
  std::string logPath_;
  Result<std::shared_ptr<Writer>> installLog_ = Fail(Error("not opened"));
  std::optional<instance::Lock> lock_;
  std::string refusal_;
  Error flowErr_;
};

}  // namespace fenwarde::command
