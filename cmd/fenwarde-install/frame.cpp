#include "cmd/fenwarde-install/frame.h"
#include "cmd/fenwarde-install/command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>

#include "fenwarde/settings.h"
#include "internal/app/app.h"
#include "internal/core/env.h"
#include "internal/core/file.h"
#include "internal/core/text.h"
#include "internal/interrupt/interrupt.h"
#include "internal/logger/logger.h"
#include "internal/prettyfmt/prettyfmt.h"
#include "internal/puppet/network.h"
#include "internal/result/result.h"

namespace fenwarde::command {

namespace {

// An argument as the install log records it: a URL in it ("https://...",
// "--repository-url=https://...") without its user information and query.
std::string redactArgument(std::string_view arg) {
  auto sep = arg.find("://");
  if (sep == std::string_view::npos) return std::string(arg);
  std::size_t scheme = sep;
  auto schemeChar = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
  };
  while (scheme > 0 && schemeChar(arg[scheme - 1])) --scheme;
  return std::string(arg.substr(0, scheme)) + text::RedactURL(arg.substr(scheme));
}

// The result file named on the command line: an absolute path (the run
// does not change directory, but the name is kept as it will be used), in
// a directory that exists. A result left by an earlier run is removed at
// once.
Result<std::string> prepareResultFile(const std::string& given) {
  if (given.empty()) return Fail(Error("--result-file needs a path"));
  std::string path = given;
  if (path.front() != '/') {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return Fail(Error("--result-file " + given + ": " + ec.message()));
    path = (cwd / given).string();
  }
  std::string dir = path.substr(0, path.find_last_of('/'));
  if (dir.empty()) dir = "/";
  if (!IsDirectory(dir)) {
    return Fail(Error("--result-file " + given + ": the directory " + dir + " does not exist"));
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Fail(Error("--result-file " + given + ": is a directory"));
    if (::unlink(path.c_str()) != 0) {
      return Fail(Error("--result-file " + given + ": could not remove the earlier result: " + ErrnoText(errno)));
    }
  }
  return path;
}

}  // namespace

std::string JoinArguments(int argc, char** argv) {
  // A proxy's credentials (refused, but given) are left out.
  constexpr std::string_view kProxy = "--agent-proxy";
  std::string out;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) out += ' ';
    std::string_view arg = argv[i];
    if (arg == kProxy && i + 1 < argc) {
      out += std::string(arg) + " " + redactArgument(puppet::RedactProxy(argv[++i]));
    } else if (arg.starts_with(std::string(kProxy) + "=")) {
      out += std::string(kProxy) + "=" + redactArgument(puppet::RedactProxy(arg.substr(kProxy.size() + 1)));
    } else {
      out += redactArgument(arg);
    }
  }
  return out;
}

Result<std::unique_ptr<Frame>> Frame::Open(Settings settings) {
  std::unique_ptr<Frame> f(new Frame(std::move(settings)));
  if (f->settings_.resultFile) {
    auto path = prepareResultFile(*f->settings_.resultFile);
    if (!path) return Fail(path.error());
    f->resultPath_ = *path;
  }
  f->logPath_ = logger::InstallLogPath();
  // Every run leaves its records, debug level included, in the install log
  // for support; the terminal shows what it always shows.
  if (!f->settings_.dryRun) {
    f->installLog_ = logger::OpenInstallLog(f->logPath_);
    if (f->installLog_) logger::SetInstallLog(*f->installLog_);
    logger::Audit(f->settings_.verb + " started",
                  {{"version", settings::kVersion}, {"arguments", f->settings_.arguments}});
  }
  return f;
}

bool Frame::Start(bool debug) {
  logger::InitLogger(nullptr, debug);
  if (settings_.dryRun && !debug) {
    logger::SetDefault(std::make_shared<logger::Logger>(std::shared_ptr<Writer>(&Stderr(), [](Writer*) {}),
                                                        logger::Form::Text, logger::Level::Warn));
  }
  PrintBanner();
  if (!settings_.dryRun && !installLog_) logger::Warn("could not open the install log", {{"error", installLog_.error()}});
  return lock();
}

bool Frame::lock() {
  if (settings_.dryRun) return true;
  std::string lockPath = env::Get("FENWARDE_INSTANCE_LOCK");
  if (lockPath.empty()) lockPath = instance::kLockPath;
  if (auto lock = instance::Acquire(lockPath)) {
    lock_ = std::move(*lock);
  } else if (lock.error().Is(instance::ErrAlreadyRunning())) {
    logger::Error(lock.error().Message());
    refusal_ = lock.error().Message();
    return false;
  } else {
    logger::Warn("could not take the instance lock: another installer could run at the same time",
                 {{"error", lock.error()}});
  }
  return true;
}

int Frame::Refuse(std::string_view textPart, std::string_view name) {
  Print(fmt::format("\n {} {} {}\n", "❌", prettyfmt::White(textPart), prettyfmt::Yellow(name)));
  refusal_ = fmt::format("{} {}", textPart, name);
  return 1;
}

int Frame::RefuseWith(std::string_view text) {
  Print(fmt::format("\n {} {}\n", "❌", prettyfmt::White(text)));
  refusal_ = std::string(text);
  return 1;
}

int Frame::RefusedWith(std::string_view text) {
  refusal_ = std::string(text);
  return 1;
}

int Frame::Failed(const Error& err) {
  flowErr_ = err;
  logger::Error(err.Message());
  return err.Is(interrupt::ErrInterrupted()) ? 128 + interrupt::Received() : 1;
}

int Frame::Close(int status, bool awaitingSignature) {
  // Stopped before the flow ran, or after it ended: 128 + the signal too.
  if (int sig = interrupt::Received(); sig != 0 && status != 128 + sig) {
    logger::Error(interrupt::Err().Message());
    status = 128 + sig;
  }
  std::string stopText = interrupt::Err().Message();
  // From here on signals change nothing: the last record and the result
  // stay what they are.
  interrupt::Close();
  if (settings_.dryRun) {
    // The one record of a dry run, into an install log that is there
    // already: a dry run creates no file and changes no mode.
    installLog_ = logger::OpenInstallLog(logPath_, ::geteuid(), /*existingOnly=*/true);
    if (installLog_) logger::SetInstallLog(*installLog_);
    logger::Audit(settings_.verb == "install" ? "dry run" : settings_.verb + " dry run",
                  {{"version", settings::kVersion}, {"arguments", settings_.arguments}, {"exit_status", status}});
    logger::SetInstallLog(nullptr);
  } else {
    logger::Audit(settings_.verb + " ended", {{"exit_status", status}});
  }
  if (resultPath_) {
    bool agentInstalled = PathExists(app::kAgentCommand);
    bool refused = Refused();
    std::string flowOutcome = result::FlowOutcome();
    // Any status but 0 is a failure, whatever path it took.
    std::string outcome(result::Classify(refused, refused || flowErr_ || status != 0, awaitingSignature, status,
                                         flowOutcome, settings_.dryRun));
    result::Update([&](result::RunResult& r) {
      r.outcome = outcome;
      r.exitStatus = status;
      r.agentInstalled = agentInstalled;
      if (status > 128 && !stopText.empty()) {
        r.error = stopText;  // "interrupted by SIGINT", wherever the signal came
      } else if (refused) {
        r.error = refusal_;
      } else if (flowErr_) {
        r.error = flowErr_.Message();
      }
      if (installLog_) r.installLog = logPath_;
    });
    if (Error e = result::WriteFile(*resultPath_, result::Snapshot())) {
      logger::Error("could not write the result file", {{"error", e}});
    }
  }
  return status;
}

}  // namespace fenwarde::command
