/*
 * Holds the record of a run and the flow's outcome behind one mutex, turns a record into a line of
 * JSON, and writes it by renaming a finished temporary file over the target. Encode, WriteFile and
 * Classify work on their arguments alone and touch none of the shared state. Classify's answer is
 * not stored in the record here, so the caller has to bring the two together before writing.
 */
#include "internal/result/result.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <nlohmann/json.hpp>

#include "internal/core/file.h"

namespace fenwarde::result {
namespace {

using json = nlohmann::ordered_json;

// Built with parentheses because braces, json{*v}, can wrap the value in a one-element array.
template <typename T>
json orNull(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

std::mutex mu;
RunResult current;
std::string flowOutcome;

}  // namespace

std::string Encode(const RunResult& r) {
  // Starts as an array so that a run without steps gives [] and not null.
  json steps = json::array();
  for (const Step& s : r.steps) {
    steps.push_back(json{{"name", s.name}, {"result", s.result}, {"ms", orNull(s.ms)}});
  }
  json previous = nullptr;
  if (const auto& p = r.previousAgent) {
    previous = json{{"package", p->package},
                    {"version", p->version},
                    {"layout", p->layout},
                    {"certname", orNull(p->certname)},
                    {"certificate_sha256", orNull(p->certificateSHA256)},
                    {"kept", p->kept}};
  }
  // ordered_json keeps insertion order, so the order of these entries is the order in the output.
  json j{
      {"schema", kSchema},
      {"outcome", r.outcome},
      {"exit_status", r.exitStatus},
      {"mode", r.mode.empty() ? json(nullptr) : json(r.mode)},
      {"dry_run", r.dryRun},
      {"version", r.version},
      {"certname", orNull(r.certname)},
      {"server", orNull(r.server)},
      {"port", orNull(r.port)},
      {"servers", orNull(r.servers)},
      {"ca_server", orNull(r.caServer)},
      {"ca_port", orNull(r.caPort)},
      {"proxy", orNull(r.proxy)},
      {"environment", json{{"requested", orNull(r.environmentRequested)}, {"placed", orNull(r.environmentPlaced)}}},
      {"agent", json{{"package", orNull(r.agentPackage)},
                     {"sha256", orNull(r.agentSHA256)},
                     {"installed", r.agentInstalled},
                     {"version", orNull(r.agentVersion)},
                     {"upgraded", r.agentUpgraded},
                     {"previous", previous}}},
      {"ca_sha256", orNull(r.caSHA256)},
      {"certificate_sha256", orNull(r.certificateSHA256)},
      {"pending_changes", orNull(r.pendingChanges)},
      {"steps", steps},
      {"error", orNull(r.error)},
      {"install_log", orNull(r.installLog)},
  };
  // Texts that are not valid UTF-8 (a certname or an error as the host gave
  // it) are written with U+FFFD in place of the bad bytes, never refused.
  return j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

Error WriteFile(const std::string& path, const RunResult& r) {
  std::string content = Encode(r);
  auto slash = path.find_last_of('/');
  // "r.json" gives ".", "/r.json" gives "/" and "/a/r.json" gives "/a". The temporary file must
  // share the target's directory, since rename cannot cross file systems.
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string tmp = dir + "/." + base + ".tmp-XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  // The caller builds the error, and so reads errno, before this close and unlink can change it.
  auto fail = [&](Error e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  };
  if (::fchmod(fd, 0600) != 0) return fail(PathError("chmod", path, errno));
  if (Error e = WriteAll(fd, content, path)) return fail(e);
  // Must come before the rename, or a crash could leave the final name on a file without its
  // content.
  if (::fsync(fd) != 0) return fail(PathError("sync", path, errno));
  // Does not go through fail, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return PathError("close", path, err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return PathError("rename", path, err);
  }
  // The rename itself on disk too.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Failing to open or sync the directory is not reported: the new file is already in place.
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

// The order of the tests is the precedence: status 143 while awaiting a signature is interrupted,
// not awaiting-signature. The result may be a view of the flowOutcome argument, whose text must
// outlive it.
std::string_view Classify(bool refused, bool failed, bool awaitingSignature, int exitStatus,
                          std::string_view flowOutcome, bool dryRun) {
  if (exitStatus > 128) return kInterrupted;
  if (refused) return kRefused;
  if (awaitingSignature) return kAwaitingSignature;
  if (failed) return kFailed;
  if (!flowOutcome.empty()) return flowOutcome;
  return dryRun ? kPlanned : kEnrolled;
}

// Runs the callback with the mutex held, so it must not call Snapshot, StepEnded or another
// function that locks it: the mutex is not recursive.
void Update(const std::function<void(RunResult&)>& change) {
  std::lock_guard lock(mu);
  change(current);
}

RunResult Snapshot() {
  std::lock_guard lock(mu);
  return current;
}

void DeclareSteps(const std::vector<std::string>& names) {
  std::lock_guard lock(mu);
  current.steps.clear();
  for (const std::string& n : names) current.steps.push_back(Step{n, "skipped", std::nullopt});
}

void StepEnded(std::string_view name, bool ok, long long ms) {
  std::lock_guard lock(mu);
  Step* step = nullptr;
  for (Step& s : current.steps) {
    // No break: among steps of the same name, the last one is updated.
    if (s.name == name) step = &s;
  }
  if (!step) step = &current.steps.emplace_back(Step{std::string(name), "skipped", std::nullopt});
  step->result = ok ? "ok" : "failed";
  step->ms = ms;
}

void SetFlowOutcome(std::string_view outcome) {
  std::lock_guard lock(mu);
  flowOutcome = outcome;
}

std::string FlowOutcome() {
  std::lock_guard lock(mu);
  return flowOutcome;
}

void ResetForTesting() {
  std::lock_guard lock(mu);
  current = RunResult{};
  flowOutcome.clear();
}

}  // namespace fenwarde::result
