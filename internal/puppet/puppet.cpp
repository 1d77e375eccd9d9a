/*
 * Sets up and runs the Puppet agent on a host: it downloads the agent package, writes puppet.conf
 * and an external fact, probes the Puppet servers, starts the agent and waits for one already
 * running. A Service is filled once from the configuration, and its const methods share that
 * state, with Seams supplying the paths, clock, limits and dry-run plan. Shell commands go through
 * RunLogged, which picks the local runner or the remote-logged one, while file writes go through
 * writeFile, which either records them in the plan or replaces the file atomically. Failures come
 * back as Error values, many of them echoed to the log first.
 */
#include "internal/puppet/puppet.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "internal/certs/fingerprint.h"
#include "internal/core/dryrun.h"
#include "internal/core/env.h"
#include "internal/core/file.h"
#include "internal/core/text.h"
#include "internal/httpx/client.h"
#include "internal/httpx/retry.h"
#include "internal/interrupt/interrupt.h"
#include "internal/logger/logger.h"
#include "internal/puppet/atomicfile.h"
#include "internal/puppet/serverurl.h"
#include "internal/puppet/shellword.h"
#include "internal/result/result.h"

namespace fenwarde::puppet {
namespace {

bool isTurris() { return env::Get("ID") == "turrisos"; }

// The mode the agent gives a directory of its own (its settings: ssldir
// 0771, certdir, requestdir and publickeydir 0755, privatekeydir 0750; the
// configuration directory, the fact directories and the others 0755).
mode_t agentDirMode(const Paths& paths, const std::string& dir) {
  const std::string& ssl = paths.sslDir;
  if (dir == ssl) return 0771;
  if (dir == ssl + "/private_keys" || dir == ssl + "/private") return 0750;
  return 0755;
}

// The directories a file of the agent's goes into, made where they are
// missing, with the agent's modes: whatever the package made (Turris OS's
// gem makes none of them). A dry run does not show them: there the package
// is not installed yet, and makes them itself where it does.
Error makeParents(const Paths& paths, const std::string& path) {
  // Collected from the deepest directory upwards and made in reverse, since mkdir needs the parent
  // to exist. With only /a present, /a/b/c/file gives the list /a/b/c, /a/b, and /a/b is made
  // first.
  std::vector<std::string> missing;
  std::string dir = path.substr(0, path.find_last_of('/'));
  while (!dir.empty() && !IsDirectory(dir)) {
    missing.push_back(dir);
    auto slash = dir.find_last_of('/');
    if (slash == std::string::npos || slash == 0) break;
    dir.resize(slash);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    mode_t mode = agentDirMode(paths, *it);
    if (::mkdir(it->c_str(), mode) != 0) {
      // Another process may make the directory between the check and the mkdir. That is accepted,
      // but the chmod below is skipped, so only directories made here get their mode changed.
      if (errno == EEXIST && IsDirectory(*it)) continue;
      return PathError("mkdir", *it, errno);
    }
    // Whatever the umask.
    if (::chmod(it->c_str(), mode) != 0) return PathError("chmod", *it, errno);
    logger::Debug("made the agent's directory", {{"path", *it}, {"mode", fmt::format("{:04o}", mode)}});
  }
  return Error();
}

// The result points into the caller's string, so that string has to outlive it.
std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// "1 GiB", "512 bytes": a size limit as the error names it.
std::string byteText(std::uint64_t n) {
  // Only exact multiples are shortened, so the text never rounds a limit: 1610612736 is no whole
  // number of GiB and becomes "1536 MiB", and 1000 stays "1000 bytes".
  if (n >= (1u << 30) && n % (1u << 30) == 0) return std::to_string(n >> 30) + " GiB";
  if (n >= (1u << 20) && n % (1u << 20) == 0) return std::to_string(n >> 20) + " MiB";
  return std::to_string(n) + " bytes";
}

// SHA-256 of a stream, fed piece by piece.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void Update(std::string_view data) { EVP_DigestUpdate(ctx_.get(), data.data(), data.size()); }
  // Ends the digest: call it once, after the last Update. A new stream needs a new object, which
  // is why each download attempt makes its own.
  std::string FinalHex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_.get(), md, &len);
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < len; ++i) {
      // High half of the byte first, in lower case: 0xAF becomes "af".
      hex.push_back(digits[md[i] >> 4]);
      hex.push_back(digits[md[i] & 15]);
    }
    return hex;
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

// A value written into puppet.conf must stay on its own line.
Error checkConfValue(std::string_view what, std::string_view value) {
  // A newline inside a value would start a new line in the file and so could add a setting of its
  // own.
  if (text::HasControlChar(value)) {
    return Error("invalid " + std::string(what) + " " + text::Quote(value) + ": contains a control character");
  }
  return Error();
}

}  // namespace

// A null runner falls back to the default one. The webtee is set only for a managed installation,
// so methods that use it test opensource first.
Service NewServiceWith(std::shared_ptr<api::KestovaClient> apiClient, std::shared_ptr<shell::Runner> runner,
                       const config::Config& cfg, std::optional<webtee::Webtee> tee, Seams seams) {
  Service s;
  s.runner = runner ? std::move(runner) : shell::DefaultRunner();
  s.apiClient = std::move(apiClient);
  s.certName = cfg.Certname;
  s.openvoxServer = cfg.OpenvoxServer;
  s.network = NetworkOf(cfg);
  s.confEnvironment = cfg.ConfEnvironment;
  s.opensource = cfg.Opensource;
  s.waitForCertSeconds = cfg.WaitForCertSeconds;
  s.caPin = cfg.PinnedCA;
  for (const auto& [name, value] : cfg.Extensions) s.csrAttributes.extensionRequests.push_back({name, value});
  for (const auto& [name, value] : cfg.CustomAttributes) s.csrAttributes.customAttributes.push_back({name, value});
  // Must read s.apiClient and not the parameter, which has already been moved from above.
  if (!s.opensource) s.webtee = tee ? std::move(tee) : webtee::NewWebtee(s.apiClient);
  s.seams = std::move(seams);
  return s;
}

Service NewService(std::shared_ptr<api::KestovaClient> apiClient, std::shared_ptr<shell::Runner> runner,
                   const config::Config& cfg) {
  Seams seams;
  // The default in Seams serves as the fallback, so the environment variable replaces it only when
  // it holds a usable value.
  seams.downloadTimeout = DownloadTimeout(seams.downloadTimeout);
  return NewServiceWith(std::move(apiClient), std::move(runner), cfg, std::nullopt, std::move(seams));
}

// Takes whole seconds only: "90" gives 90000 ms, while "0", "-3", "1.5" and an empty value give
// the fallback. The limit of seven digits keeps the parse and the conversion to milliseconds far
// from overflow.
std::chrono::milliseconds DownloadTimeout(std::chrono::milliseconds fallback) {
  std::string v = env::Get("FENWARDE_DOWNLOAD_TIMEOUT");
  if (v.empty() || v.size() > 7 || v.find_first_not_of("0123456789") != std::string::npos) return fallback;
  long seconds = std::stol(v);
  return seconds > 0 ? std::chrono::milliseconds(std::chrono::seconds(seconds)) : fallback;
}

// With --detailed-exitcodes, 4 means that some resources failed. On Turris OS that code is
// accepted as well as the common set.
bool Succeeded(int exitCode) {
  if (webtee::SuccessExitCodes.contains(exitCode)) return true;
  return exitCode == 4 && isTurris();
}

// The exit code counts only when the agent started and no signal ended it; in the other cases
// RunAgent leaves the field untouched. RunFailureText tests in the same order for the same reason.
bool AgentRun::Accepted() const { return !notRun && signal == 0 && Succeeded(exitCode); }

std::string RunFailureText(const AgentRun& run) {
  if (run.notRun) return "the openvox run could not be started: " + run.notRun.Message();
  if (run.signal != 0) {
    // Gives the name without its prefix, "KILL" for 9, hence the added "SIG". It returns null for
    // a signal it does not know, and then the bare number is shown.
    const char* abbrev = ::sigabbrev_np(run.signal);
    std::string name = abbrev ? std::string("SIG") + abbrev : std::to_string(run.signal);
    return "the openvox run was ended by signal " + name;
  }
  return fmt::format("the openvox run failed with exit code {}", run.exitCode);
}

// RunAgent puts the name on its shell line without quotes, so this character set is what keeps it
// one plain word. An empty name passes and means that no environment is given.
Error ValidateEnvironment(std::string_view environment) {
  for (char c : environment) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) {
      return Error("invalid agent environment " + text::Quote(environment) +
                   ": only letters, digits and \"_\" are allowed");
    }
  }
  return Error();
}

std::chrono::system_clock::time_point Service::currentTime() const {
  return seams.now ? seams.now() : std::chrono::system_clock::now();
}

Error Service::writeFile(const std::string& path, std::string_view content, std::optional<mode_t> mode,
                         bool secret) const {
  // With a plan the write is only recorded, and the return comes before any directory or file is
  // touched. The mode stays unset in the plan when the caller did not ask for one.
  if (seams.plan) {
    std::optional<unsigned> exact;
    if (mode) exact = *mode;
    seams.plan->File(path, content, exact, secret);
    return Error();
  }
  // (In a dry run the write below refuses, and nothing is made before it.)
  if (!dryrun::Active()) {
    if (Error e = makeParents(seams.paths, path)) return e;
  }
  return WriteFileAtomic(path, content, mode);
}

// A managed installation without a webtee is an error and does not fall back to the local runner,
// which would run the command without the remote log.
Error Service::RunLogged(std::string_view command) const {
  if (opensource) return runner->Run(command).Err;
  if (!webtee) return Error("no remote-logged runner for a managed installation");
  return webtee->RemoteLogKestova({std::string(command)}, certName);
}

// Only the value is quoted. The prefix goes to the shell as it stands, so it must be a literal
// without characters special to the shell. The result is dropped because the callers are already
// reporting a failure of their own.
void Service::echo(std::string_view prefix, std::string_view value) const {
  (void)RunLogged("echo " + std::string(prefix) + ShellWord(value));
}

// Stops at the first failure, so the puppet service is left as it was when unattended-upgrades
// could not be stopped. On Turris OS nothing is run and the call succeeds.
Error Service::DisableAgentService() const {
  if (isTurris()) return Error();
  if (Error e = RunLogged("puppet resource service unattended-upgrades ensure=stopped enable=false")) return e;
  if (Error e = RunLogged("puppet resource service puppet ensure=stopped enable=false")) return e;
  logger::Debug("puppet agent service disabled");
  return Error();
}

Error Service::ConfigureAgent() const {
  const std::string& path = seams.paths.puppetConf;
  // A port given with the server is the one the agent must use (the probe
  // used it too); without one the agent talks to 443.
  Error err;
  // The checks form a chain in which the first error is kept and the later steps are skipped, so
  // puppet.conf is not written unless every value passed.
  for (const auto& s : network.servers) {
    if (!err) err = checkConfValue("server", s.host);
  }
  if (!err) err = checkConfValue("certname", certName);
  if (!err) err = checkConfValue("ca_server", network.caServer.host);
  if (!err) err = checkConfValue("http_proxy_host", network.proxy.host);
  if (!err && !confEnvironment.empty()) err = ValidateEnvironment(confEnvironment);
  if (!err) {
    // The order of the pieces matters: what PortAndRouteLines returns must come before the [agent]
    // header to belong to [main]. With noop = true the agent only reports what it would change,
    // unless its command line says otherwise.
    err = writeFile(path, "[main]\n" + ServerLine(network) +
                              fmt::format("certname = {}\nstringify_facts = false\n", certName) +
                              PortAndRouteLines(network) +
                              "\n[agent]\nreport = true\npluginsync = true\nnoop = true\n" +
                              (confEnvironment.empty() ? "" : "environment = " + confEnvironment + "\n"));
  }
  if (err) {
    echo("failed to configure puppet: ", err.Message());
    return Error("could not write " + path + ": " + err.Message(), err);
  }
  return Error();
}

// Writes no server and no [agent] section, as there is no server to talk to. Unlike ConfigureAgent
// it leaves the reporting of a failure to the caller.
Error Service::ConfigureMasterless() const {
  const std::string& path = seams.paths.puppetConf;
  Error err = checkConfValue("certname", certName);
  if (!err) err = writeFile(path, fmt::format("[main]\ncertname = {}\nreport = true\n", certName));
  if (err) return Error("could not write " + path + ": " + err.Message(), err);
  return Error();
}

Error Service::FacterNewSetup() const {
  // A failure here is logged and does not end the setup; whether the file below can be written
  // decides the result.
  shell::Result made = runner->Run("mkdir -p " + ShellWord(seams.paths.factsDir));
  if (made.Err) logger::Error("failed to create facts directory", {{"error", made.Err}});

  const std::string& path = seams.paths.factFile;
  // The date is the host's local one. tm_year counts from 1900 and tm_mon from 0, so 124, 2 and 5
  // are written as 20240305.
  std::time_t t = std::chrono::system_clock::to_time_t(currentTime());
  std::tm local{};
  localtime_r(&t, &local);
  Error err = writeFile(
      path, fmt::format("---\ninstall_date: {}{:02d}{:02d}\n", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday));
  if (err) {
    logger::Debug("failed to write external facter file", {{"file_path", path}, {"error", err}});
    echo("cannot create external facter file: ", err.Message());
    return Error("could not create " + path + ": " + err.Message(), err);
  }
  logger::Debug("facter external setup file created", {{"path", path}});
  return Error();
}

// Reports the outcome in one of three ways: notRun when the agent did not start or its end is
// unknown, signal when it was killed, otherwise exitCode. Callers should judge it through
// Accepted, not by exitCode alone.
AgentRun Service::RunAgent(bool remoteLog, std::string_view mode, std::string_view environment) const {
  AgentRun run;
  if (Error e = ValidateEnvironment(environment)) {
    logger::Error("refusing to run puppet agent", {{"error", e}});
    run.notRun = e;
    return run;
  }
  std::string line = "puppet agent -t " + ShellWord("--" + std::string(mode)) + " --detailed-exitcodes";
  if (!environment.empty()) line += " --environment " + std::string(environment);
  // The variables the agent would take over its configuration's proxy
  // settings, which its service does not see either.
  std::string unset;
  // Only variables that are present are removed. With http_proxy and NO_PROXY set, the line begins
  // "env -u http_proxy -u NO_PROXY puppet agent"; with none set, no env is put in front.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY"}) {
    if (env::Lookup(name)) unset += std::string(" -u ") + name;
  }
  if (!unset.empty()) line = "env" + unset + " " + line;
  if (waitForCertSeconds > 0) {
    // The agent asks again every interval until the server has signed its
    // certificate or the whole wait has passed.
    int interval = std::min(waitForCertSeconds, 10);
    line += fmt::format(" --waitforcert {} --maxwaitforcert {}", interval, waitForCertSeconds);
  }

  if (remoteLog && !opensource) {
    if (!webtee) {
      run.notRun = Error("no remote-logged runner for a managed installation");
      return run;
    }
    // The fate of the agent is read from this outcome and not from the returned error. An error
    // beside an agent that started is logged, and the exit code or signal still stands.
    webtee::RunOutcome ended;
    Error e = webtee->RemoteLogKestova({line}, certName, &ended);
    if (!ended.started) {
      // notRun has to hold an error here, even if the call returned none, or Accepted would take
      // the untouched fields for a finished run.
      run.notRun = e ? e : Error("the agent did not start");
    } else if (ended.signal != 0) {
      run.signal = ended.signal;
    } else {
      run.exitCode = ended.exitCode;
    }
    if (e) logger::Error("remote-logged puppet run failed", {{"error", e}});
    return run;
  }

  logger::Info("running puppet agent", {{"mode", mode}});
  shell::Result r = runner->Run(line);
  int code = static_cast<int>(r.ExitCode);
  // Exit code 0 with an error means the agent never ran to its end (not
  // started, or killed): that is a failed run, not a clean one.
  bool failed = r.Err && (code == 0 || !Succeeded(code));
  if (failed) logger::Error("stdout error", {{"error", r.Err}});
  // Tested before the code, because a killed agent can also show an error with code 0 and would
  // otherwise be reported as never started.
  if (r.Signal != 0) {
    run.signal = r.Signal;
  } else if (r.Err && code == 0) {
    run.notRun = r.Err;
  } else {
    run.exitCode = code;
  }
  return run;
}

// Gives the fingerprint of a certificate request that still waits for its signature. Nothing is
// returned when the certificate is already there, when no request can be read, or when the request
// cannot be parsed.
std::optional<std::string> Service::UnsignedRequest() const {
  const std::string& ssl = seams.paths.sslDir;
  struct stat st {};
  if (::stat((ssl + "/certs/" + certName + ".pem").c_str(), &st) == 0) return std::nullopt;
  auto pem = ReadFile(ssl + "/certificate_requests/" + certName + ".pem");
  if (!pem) return std::nullopt;
  auto fingerprint = certs::RequestFingerprint(*pem);
  if (!fingerprint) {
    logger::Debug("could not read the agent's certificate request", {{"error", fingerprint.error()}});
    return std::nullopt;
  }
  return *fingerprint;
}

// Reads whatever report is on disk without checking which run wrote it, so call it after the run
// whose findings are wanted.
Result<api::RunFindings> Service::LastRunFindings() const {
  const std::string& path = seams.paths.lastRunReport;
  auto yaml = ReadFile(path);
  if (!yaml) return Fail(yaml.error());
  api::RunFindings findings;
  if (Error e = api::parseRunFindings(*yaml, findings)) return Fail(Error("could not read " + path + ": " + e.Message(), e));
  return findings;
}

namespace {

// The agent's own rule for its lock: it is held while the pid it names is a
// live process that is the agent (a command "puppet..." or a ruby running
// puppet). An empty or unreadable pid, a process that is gone, or a pid
// reused by another program leave a stale lock. Empty when held, else why
// it is stale.
std::string staleLockReason(const std::string& lockPath, const std::string& procDir, long& pid) {
  pid = 0;
  auto data = ReadFile(lockPath);
  if (!data) return "";  // cannot tell: held, as before
  std::string_view digits = trimBlanks(*data);
  // Nine digits at most keep the number within a 32-bit pid_t, and digits alone mean that
  // std::stol cannot throw.
  if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return "it names no process";
  }
  pid = std::stol(std::string(digits));
  // Zero must be stopped here: kill with pid 0 addresses the caller's own process group and would
  // succeed, making the lock look held.
  if (pid <= 0) return "it names no process";
  // Signal 0 sends nothing and only tests for the process. Just ESRCH proves it gone; EPERM means
  // that it exists under another user.
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return "its process is gone";
  std::string dir = procDir + "/" + std::to_string(pid);
  auto comm = ReadFile(dir + "/comm");
  if (!comm) return "";  // cannot tell: held
  std::string cmdline = ReadFile(dir + "/cmdline").value_or("");
  std::string_view name = trimBlanks(*comm);
  // Looks at the process name first, as the agent may show up as its interpreter: "ruby" with
  // puppet in its command line holds the lock, while "sshd" on a reused pid does not.
  bool agent = name.starts_with("puppet") ||
               (name.find("ruby") != std::string_view::npos && cmdline.find("puppet") != std::string::npos);
  return agent ? "" : "its process is not the agent";
}

}  // namespace

// A stale lock is reported as not running and is left in place. If the lock cannot be examined at
// all, the answer is also false, so that waiting does not hang on it.
bool Service::IsAgentRunning() const {
  struct stat st {};
  const std::string& path = seams.paths.agentCatalogLock;
  if (::stat(path.c_str(), &st) == 0) {
    long pid = 0;
    std::string stale = staleLockReason(path, seams.paths.procDir, pid);
    if (stale.empty()) return true;
    logger::Info("not waiting for a stale agent lock", {{"path", path}, {"pid", pid}, {"reason", stale}});
    return false;
  }
  // Saved at once, since the logging calls below may change errno.
  int err = errno;
  if (err == ENOENT) {
    logger::Debug("puppet lock file not found");
    (void)RunLogged("echo lock file not found");
  } else {
    logger::Debug("error checking lock file", {{"error", PathError("stat", path, err)}});
    (void)RunLogged("echo error checking lock file");
  }
  return false;
}

// Checks the lock at least once, even for 0 seconds, and looks at the deadline only while the lock
// is held. With a wait of 60 s and a poll of 10 s, the check at 60 still sleeps and the one at 70
// gives up. It returns nothing, so a caller cannot tell a timeout from a free lock.
void Service::WaitForAgent(int seconds) const {
  auto deadline = currentTime() + std::chrono::seconds(seconds);
  for (;;) {
    if (interrupt::Received() != 0) return;  // the install is stopping: no more waiting
    if (!IsAgentRunning()) return;
    if (currentTime() > deadline) {
      logger::Warn("puppet still running, aborting wait");
      return;
    }
    if (seams.sleep) {
      seams.sleep(seams.pollInterval);
    } else {
      (void)interrupt::SleepFor(seams.pollInterval);
    }
  }
}

httpx::Request PuppetServerRequest(const Network& net, const ServerAddress& to, std::string method, std::string url) {
  httpx::Request req = httpx::ProbeRequest(std::move(method), std::move(url));
  // The proxy is decided for each host, so servers in one list may take different routes. A host
  // that is not proxied keeps the policy ProbeRequest chose.
  if (net.Proxied(to.host)) {
    req.proxy = httpx::ProxyPolicy::Explicit;
    req.proxyURL = net.ProxyURL();
  }
  return req;
}

std::string FoundServer::Note() const {
  if (skipped.empty()) return "";
  std::string names;
  for (const auto& [s, err] : skipped) names += (names.empty() ? "" : ", ") + HostPortText(s);
  return fmt::format("the Puppet server{} {} did not answer: the agent will use {} (the first of --server-list that "
                     "answered)",
                     skipped.size() == 1 ? "" : "s", names, HostPortText(server));
}

// Tries the servers in their configured order and returns the first that answers 200. Those passed
// over are kept in skipped with their errors, from which Note builds its text.
Result<FoundServer> Service::FindServer(const certs::CABundle* trusted) const {
  // A clear-text probe cannot be verified against the pinned CA (the
  // start refuses such a setting; this is the last line).
  if (trusted && !network.serverList && !ProbeUsesTLS(openvoxServer)) {
    return Fail(Error(PinnedCASchemeRefusal(openvoxServer)));
  }
  FoundServer found;
  Error last;
  bool unreachable = false;  // the last failure was no answer at all (not a status)
  for (const auto& s : network.servers) {
    std::string address = (network.serverList ? "https://" + HostPortText(s) : ProbeBase(openvoxServer)) +
                          "/status/v1/services";
    httpx::Request req = PuppetServerRequest(network, s, "GET", address);
    req.totalTimeout = seams.probeTimeout;
    // Without a pinned CA the request keeps the verification setting that ProbeRequest gave it.
    if (trusted) {
      req.verifyServer = true;
      req.trustedCAPem = trusted->PEM();
    }
    auto resp = httpx::Do(req);
    if (resp && resp->StatusCode == 200) {
      found.server = s;
      found.url = address;
      if (trusted) {
        logger::Info("the Puppet server's certificate is verified against the pinned CA",
                     {{"ca_sha256", trusted->Fingerprint()}});
      }
      return found;
    }
    unreachable = !resp;
    if (!resp) {
      last = Error(resp.error().Message() + RouteNote(network, s), resp.error());
    } else {
      last = Error(fmt::format("puppet server not reachable: {}", resp->StatusCode));
    }
    found.skipped.emplace_back(s, last);
  }
  if (found.skipped.size() == 1) {
    // One server: its own error, as it always was.
    if (unreachable) echo("Unable to reach Puppetserver: ", last.Message());
    return Fail(last);
  }
  std::string causes;
  for (const auto& [s, err] : found.skipped) causes += (causes.empty() ? "" : "; ") + HostPortText(s) + ": " + err.Message();
  Error err("none of the Puppet servers of --server-list answered: " + causes);
  echo("Unable to reach Puppetserver: ", err.Message());
  return Fail(err);
}

Error Service::CheckServerStatus(const certs::CABundle* trusted) const {
  auto found = FindServer(trusted);
  return found ? Error() : found.error();
}

Error Service::DownloadAgent(const std::string& destination, const std::string& url) const {
  const PackageChecksums& table = seams.checksums ? *seams.checksums : BuiltInChecksums();
  // The name comes from the redacted URL because it goes into the log, the run result and error
  // texts. It is also the key of the checksum table, so the last part of the URL must match an
  // entry exactly.
  std::string path = text::RedactURL(url);
  std::string name = path.substr(path.find_last_of('/') + 1);
  std::string pinned;
  // The old checksum is cleared first, so that an attempt that stops early does not leave the hash
  // of another package beside this name.
  result::Update([&](result::RunResult& r) {
    r.agentPackage = name;
    r.agentSHA256.reset();
  });
  // An empty table means that nothing is pinned, and the install goes on with one warning per
  // process. Once the table has entries, a package missing from it is refused.
  if (table.empty()) {
    static std::once_flag warned;
    // A dry run says so in its plan.
    if (!seams.plan) {
      std::call_once(warned, [&] {
        logger::Warn("agent packages are not pinned: installing unchecked", {{"package", name}});
      });
    }
  } else if (auto it = table.byName.find(name); it != table.byName.end()) {
    pinned = it->second;
  } else {
    return refusePackage(Error("no pinned checksum for " + name + ": refusing to install it"));
  }
  // Placed after the table lookup, so a dry run refuses an unlisted package just as a real one
  // does.
  if (seams.plan) {
    std::optional<std::string> sha;
    if (!pinned.empty()) sha = pinned;
    seams.plan->Download(url, destination, sha);
    result::Update([&](result::RunResult& r) { r.agentSHA256 = sha; });
    return Error();
  }

  // The body goes to a temporary file beside the destination, which takes
  // the final name only after a complete 200 answer. A retry starts over
  // with a new temporary file.
  std::unique_ptr<AtomicFile> file;
  Error createErr, writeErr;
  std::uint64_t size = 0;
  std::unique_ptr<Sha256> digest;
  httpx::Request req = httpx::PlainRequest("GET", url);
  // One deadline for the whole download, retries included: a mirror that
  // trickles just above the stall limit cannot hold the host for days.
  const auto deadline = std::chrono::steady_clock::now() + seams.downloadTimeout;
  // The request is built once, but the sink captures by reference and so writes to the file and
  // digest of the current attempt. The size is checked before the chunk is hashed or written, so
  // the temporary file never grows past the limit. Returning an error ends the transfer.
  req.sink = [&](std::string_view chunk) {
    size += chunk.size();
    if (size > seams.maxPackageBytes) {
      writeErr = Error(fmt::format("package larger than {} refused", byteText(seams.maxPackageBytes)));
      return writeErr;
    }
    digest->Update(chunk);
    writeErr = file->Write(chunk);
    return writeErr;
  };
  auto resp = httpx::WithRetries(seams.downloadRetry, "the agent package download", [&]() -> Result<httpx::Response> {
    if (file) file->Discard();
    file = std::make_unique<AtomicFile>();
    if (Error e = file->Create(destination)) {
      createErr = e;
      return Fail(e);
    }
    writeErr = Error();
    // The count starts again with each attempt. Under a limit of 1 GiB, two attempts of 600 MiB
    // would otherwise add up to 1200 MiB and be refused.
    size = 0;
    digest = std::make_unique<Sha256>();
    auto deadlineError = [&] {
      return Error("Get " + text::Quote(text::RedactURL(url)) + ": did not finish within " +
                   httpx::DurationText(seams.downloadTimeout));
    };
    // Each attempt gets only what is left of the shared limit: after 400 s of 600 s, the next one
    // has 200 s.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Fail(deadlineError());
    req.totalTimeout = left;
    auto r = httpx::Do(req);
    // Out of time: the whole download's limit, named as such, and final.
    if (!r && !writeErr && std::chrono::steady_clock::now() >= deadline) return Fail(deadlineError());
    return r;
  });
  if (createErr) return Error("failed to create file: " + createErr.Message(), createErr);
  if (!resp) {
    file->Discard();
    // Checked before the transfer's own error, because a refusal by the sink is what broke the
    // transfer off and names the real cause.
    if (writeErr) return Error("failed to save file: " + writeErr.Message(), writeErr);
    return Error("download failed: " + resp.error().Message(), resp.error());
  }
  // The body of such an answer was written through the sink too, so the temporary file holds an
  // error page and not a package.
  if (resp->StatusCode != 200) {
    file->Discard();
    echo("openvox agent package not found at ", text::RedactURL(url));
    return Error(fmt::format("puppet agent download failed with status {}", resp->StatusCode));
  }
  std::string got = digest->FinalHex();
  // Recorded before the comparison, so the run result shows the hash that was received even when
  // the package is refused.
  result::Update([&](result::RunResult& r) { r.agentSHA256 = got; });
  if (!pinned.empty()) {
    // A plain text comparison: FinalHex writes lower case, so the pinned value must be lower-case
    // hex as well.
    if (got != pinned) {
      file->Discard();
      return refusePackage(Error(fmt::format("checksum mismatch for {}: expected {}, got {}", name, pinned, got)));
    }
  }
  // The last step on purpose: a failed, incomplete or refused download has returned before it and
  // does not get the final name.
  if (Error e = file->Commit()) return Error("failed to save file: " + e.Message(), e);
  return Error();
}

// Hands the same error back so that callers can return it directly. The outcome of the
// notification is ignored, as a failure to report must not hide the refusal.
Error Service::refusePackage(Error err) const {
  echo("openvox agent package refused: ", err.Message());
  if (!opensource && apiClient) (void)apiClient->NotifyInstallScriptFailure(api::InstallScriptInput{certName, ""});
  return err;
}

}  // namespace fenwarde::puppet
