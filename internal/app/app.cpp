#include "internal/app/app.h"
#include "internal/app/steps.h"

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "fenwarde/settings.h"
#include "internal/core/env.h"
#include "internal/core/file.h"
#include "internal/core/text.h"
#include "internal/core/writer.h"
#include "internal/interrupt/interrupt.h"
#include "internal/kestova/client.h"
#include "internal/logger/logger.h"
#include "internal/prettyfmt/prettyfmt.h"
#include "internal/progress/progress.h"
#include "internal/puppet/shellword.h"
#include "internal/result/result.h"
#include "internal/system/system.h"

namespace fenwarde::app {

namespace {

using prettyfmt::Blue;
using prettyfmt::Green;
using prettyfmt::Red;
using prettyfmt::White;
using prettyfmt::Yellow;

std::string TrimLower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && blank(s.back())) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && blank(s[i])) ++i;
  return s.substr(i);
}

// Reads up to and including the next line feed; false at the end of input
// (or a read error) with nothing read. A stop signal ends the wait for input
// like the end of input.
bool ReadLine(int fd, std::string& line, bool& atEnd) {
  line.clear();
  atEnd = false;
  char c;
  for (;;) {
    struct pollfd fds[2] = {{fd, POLLIN, 0}, {interrupt::WakeFd(), POLLIN, 0}};
    int ready = ::poll(fds, interrupt::WakeFd() >= 0 ? 2 : 1, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready > 0 && fds[1].revents != 0) {
      atEnd = true;
      return false;
    }
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      atEnd = true;
      return !line.empty();
    }
    line += c;
    if (c == '\n') return true;
  }
}

// While the agent waits for the server to sign its certificate (it has a
// request and no certificate), the step's spinner says so. Looks twice a
// second on a thread of its own, from construction to destruction.
class certificateWaitNote {
 public:
  certificateWaitNote(const puppet::Service& service, const std::string& certname)
      : thread_([this, &service, note = "waiting for the server to sign " + certname + "'s certificate"] {
          bool shown = false;
          std::unique_lock lock(mu_);
          while (!stop_) {
            bool waiting = service.UnsignedRequest().has_value();
            if (waiting != shown) {
              progress::SetStepNote(waiting ? note : "");
              shown = waiting;
            }
            cv_.wait_for(lock, std::chrono::milliseconds(500), [this] { return stop_; });
          }
          if (shown) progress::SetStepNote("");
        }) {}
  ~certificateWaitNote() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

std::string plural(long n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

// What the agent's report of an accepted first run tells the user: where
// the server placed the node, the changes the no-op run left alone, and a
// run the agent itself reports as failed. Each is a line of its own on the
// terminal and a record in the install log; in a managed install the log
// server gets it too.
void reportFindings(const puppet::Service& service, const puppet::AgentRun& run, const api::RunFindings& f,
                    const std::string& certname, const std::string& environment) {
  auto tell = [&](const std::string& text, bool warning) { app::tell(service, text, warning); };
  if (!f.Environment.empty() && f.Environment != environment) {
    tell(fmt::format("the server placed {} in environment {}, not {}", certname, f.Environment, environment), true);
  }
  if (f.PendingChanges > 0) {
    tell(fmt::format("the first run found {} (no-op: {})", plural(f.PendingChanges, "pending change", "pending changes"),
                     f.ChangedResources > 0 ? "left alone" : "nothing was changed"),
         false);
  }
  if (f.ChangedResources > 0) {
    tell(fmt::format("the first run changed {} even in no-op mode (the catalog sets noop => false for {})",
                     plural(f.ChangedResources, "resource", "resources"), f.ChangedResources == 1 ? "it" : "them"),
         true);
  }
  if (f.Status == "failed") {
    tell(fmt::format("the agent reports the first run as failed (exit code {}): some resources failed, see the "
                     "agent's output",
                     run.exitCode),
         true);
  }
}

// The challenge password leaves csr_attributes.yaml as soon as the agent
// holds its certificate, whichever run put it there; a failure is a warning.
void scrubChallengePassword(const puppet::Service& service) {
  if (Error e = service.ScrubChallengePassword()) {
    logger::Warn("could not remove the challenge password from the certificate request attributes", {{"error", e}});
  }
}

// A phase of the masterless install (no spinner), recorded likewise.
Error timed(const char* caption, const std::function<Error()>& work) {
  auto start = std::chrono::steady_clock::now();
  Error err = work();
  result::StepEnded(caption, !err, MsSince(start));
  return err;
}

// What the agent's run left that the result reports: the agent's
// certificate and the CA it trusts.
void recordFingerprints(const puppet::Service& service) {
  auto certificate = service.CertificateFingerprint();
  auto ca = service.CAFingerprint();
  result::Update([&](result::RunResult& r) {
    r.certificateSHA256 = certificate;
    // A CA pinned and checked before the run has set it already.
    if (!r.caSHA256) r.caSHA256 = ca;
  });
}

}  // namespace

// A note or warning of the install: a line of its own on the terminal, a
// record in the install log, and in a managed install a line at the log
// server.
void tell(const puppet::Service& service, const std::string& text, bool warning) {
  if (warning) {
    Print(fmt::format(" {}  {}\n", "⚠️", Yellow(text)));
  } else {
    Print(fmt::format(" {}  {}\n", "⚙️", White(text)));
  }
  logger::Audit(text, {{"finding", warning ? "warning" : "note"}});
  if (!service.opensource) (void)service.RunLogged("echo " + puppet::ShellWord(text));
}

void RecordNetwork(const config::Config& cfg) {
  const puppet::Network net = puppet::NetworkOf(cfg);
  result::Update([&](result::RunResult& r) {
    r.server = net.servers.front().host;
    r.port = net.servers.front().port;
    r.servers.emplace();
    for (const auto& s : net.servers) r.servers->push_back(puppet::HostPortText(s));
    if (!net.caServer.host.empty()) {
      r.caServer = net.caServer.host;
      r.caPort = net.caServer.port;
    }
    if (!net.proxy.host.empty()) r.proxy = net.ProxyURL();
  });
}

Error RunStep(const std::string& caption, const std::function<Error()>& work) {
  if (Error stopping = interrupt::Err()) return stopping;
  auto start = std::chrono::steady_clock::now();
  Error err = progress::NonDeterministicFunc(caption, [&]() -> Error {
    Error err = work();
    if (Error stopping = interrupt::Err()) return stopping;
    return err;
  });
  result::StepEnded(caption, !err, MsSince(start));
  return err;
}

Error checkHostAndServer(const puppet::Service& service, shell::Runner& runner, const config::Config& cfg,
                         Checked& c) {
  c.pinned = !service.caPin.empty();
  if (Error e = system::compatibilityCheck(runner)) return e;
  if (c.pinned) {
    auto ca = service.FetchServerCA();
    if (!ca) {
      logger::Error("puppet server check failed", {{"error", ca.error()}});
      (void)service.RunLogged("echo " + puppet::ShellWord(ca.error().Message()));
      return ca.error();
    }
    if (Error e = certs::CheckPinnedCA(service.caPin, *ca)) return service.RefuseServerCA(e);
    c.serverCA = *ca;
    // The pinned CA, shown by the server: the one the agent will trust.
    result::Update([&](result::RunResult& r) { r.caSHA256 = ca->Fingerprint(); });
  }
  auto found = service.FindServer(c.pinned ? &*c.serverCA : nullptr);
  if (!found) {
    logger::Error("puppet server check failed", {{"error", found.error()}});
    return found.error();
  }
  c.found = *found;
  if (std::string note = found->Note(); !note.empty()) {
    std::string causes;
    for (const auto& [s, err] : found->skipped) {
      causes += (causes.empty() ? "" : "; ") + puppet::HostPortText(s) + ": " + err.Message();
    }
    logger::Warn(note, {{"error", causes}});
    if (!service.opensource) (void)service.RunLogged("echo " + puppet::ShellWord(note));
  }
  // The server the agent will land on.
  result::Update([&](result::RunResult& r) {
    r.server = found->server.host;
    r.port = found->server.port;
  });
  // The CA server the agent will ask for its certificate, when it is
  // another one: it must answer now. And what the agent would find before
  // its first run: an SSL directory that cannot work with this server stops
  // the install here, before anything is changed, unless it is to be moved
  // aside.
  const bool caServer = !service.network.caServer.host.empty();
  if (!c.pinned && (caServer || PathExists(service.seams.paths.sslDir + "/certs/ca.pem"))) {
    if (auto ca = service.FetchServerCA(service.network.CAFor(found->server))) {
      c.serverCA = *ca;
    } else if (caServer) {
      logger::Error("puppet server check failed", {{"error", ca.error()}});
      (void)service.RunLogged("echo " + puppet::ShellWord(ca.error().Message()));
      return ca.error();
    } else {
      logger::Debug("could not compare the agent's CA with the server's", {{"error", ca.error()}});
    }
  }
  c.ssl = service.InspectSSLDir(found->server, c.serverCA, c.pinned);
  if (!c.ssl.problems.empty() && !cfg.Reenrol) {
    Error e = service.SSLDirError(c.ssl);
    (void)service.RunLogged("echo " + puppet::ShellWord(e.Message()));
    return e;
  }
  return {};
}

Error configureAgent(const puppet::Service& service, const config::Config& cfg, const Checked& c,
                     const puppet::CsrAttributes& attributes, std::string& movedAside,
                     const std::function<void(const std::string& text, bool warning)>& say, const Previous& prev) {
  if (Error e = service.DisableAgentService()) return e;
  // No file is written (or moved) once the install is stopping.
  if (Error e = interrupt::Err()) return e;
  const agentinfo::Agent& old = prev.agent;
  const std::string& ssl = service.seams.paths.sslDir;
  if (prev.migrate && old.sslDir != ssl) {
    // The identity is the old agent's: whatever is at the destination goes
    // aside (kept), the old directory stays where it is.
    if (IsDirectory(ssl)) {
      auto moved = service.MoveSSLDirAside();
      if (!moved) return moved.error();
      movedAside = *moved;
      if (!movedAside.empty()) say("the SSL directory that was in " + ssl + " is kept in " + movedAside, false);
    }
    auto carried = service.CarrySSLDir(old.sslDir);
    if (!carried) return carried.error();
    say(fmt::format("carried {} files of {} from {} to {} ({} is left where it is)", carried->size(),
                    old.enrolment.certname, old.sslDir, ssl, old.sslDir),
        false);
  } else if (prev.migrate) {
    say("the SSL directory " + ssl + " is the agent's already: kept as it is", false);
  }
  if (prev.migrate) {
    auto dropped = agentinfo::SettingsNotCarried(old.conf);
    if (!dropped.empty()) {
      std::string list;
      for (const auto& d : dropped) list += (list.empty() ? "" : ", ") + d;
      say(fmt::format("not carried from {} (the configuration is written as every install writes it): {}",
                      old.puppetConf, list),
          true);
    }
  }
  if (cfg.Reenrol) {
    for (const auto& p : c.ssl.problems) logger::Info("the agent's SSL directory cannot be kept", {{"reason", p}});
    auto moved = service.MoveSSLDirAside();
    if (!moved) return moved.error();
    movedAside = *moved;
    if (movedAside.empty()) {
      logger::Info("no SSL directory to move aside: the agent enrols afresh");
    } else {
      logger::Info("the agent's SSL directory moved aside", {{"from", service.seams.paths.sslDir}, {"to", movedAside}});
    }
  }
  if (Error e = interrupt::Err()) return e;
  if (Error e = service.ConfigureAgent()) return e;
  if (prev.upgrade) upgradeConfigured(service, prev, say);
  if (Error e = interrupt::Err()) return e;
  if (Error e = service.FacterNewSetup()) return e;
  if (c.pinned) {
    if (Error e = interrupt::Err()) return e;
    if (Error e = service.InstallCA(*c.serverCA)) return e;
  }
  if (!attributes.empty()) {
    if (Error e = interrupt::Err()) return e;
    if (Error e = service.WriteCsrAttributes(attributes)) return e;
    // (A directory moved aside took the certificate with it.)
    if (movedAside.empty() && service.HasCertificate()) {
      say(fmt::format("{} already has its certificate: the certificate request attributes take effect only with a "
                      "new certificate (--reenrol); the certificate is left as it is",
                      cfg.Certname),
          true);
    }
  }
  return {};
}

namespace {

// The install after the confirmation: the steps and the success lines.
Error installSteps(const std::string& environment, const config::Config& cfg, api::KestovaClient* client,
                   const puppet::Service& service, const provisioner::Provisioner& prov, shell::Runner& runner,
                   const Previous& prev) {
  const std::optional<std::string>& token = config::InstallToken();
  if (token) {
    Error err = RunStep(kStepVerifyToken, [&] {
      api::InstallScriptInput input{cfg.Certname, *token};
      Error e = client->VerifyInstallToken(input);
      text::Wipe(input.Token);
      return e;
    });
    // The token's last use: nothing after this sends it (the failure notice
    // carries an empty one), so its bytes go now.
    config::WipeInstallToken();
    if (err) return err;
  }

  if (Error err = config::SetOpensourceMode(!token.has_value())) {
    logger::Warn("failed to record opensource mode", {{"error", err}});
  }

  Checked checked;
  if (Error err = RunStep(kStepCheck, [&] { return checkHostAndServer(service, runner, cfg, checked); })) {
    return err;
  }
  const puppet::SSLDirState& ssl = checked.ssl;

  if (Error stopping = interrupt::Err()) return stopping;
  if (PathExists(kAgentDisabledLock)) {
    Print(Red("Openvox has been disabled from the existing setup, can't proceed\npuppet agent --enable will enable the "
              "puppet agent\n") +
          "\n");
    (void)service.RunLogged(kDisabledEcho);
    result::SetFlowOutcome(result::kDisabled);
    return {};
  }

  if (Error err = RunStep(kStepInstall, [&] { return replaceAgent(service, prov, prev); })) {
    return err;
  }

  // The certificate request's attributes, with the challenge password,
  // which only this process holds.
  puppet::CsrAttributes attributes = service.csrAttributes;
  if (const auto& password = config::ChallengePassword()) {
    attributes.customAttributes.push_back({"challengePassword", *password});
  }
  std::string movedAside;
  if (Error err = RunStep(kStepConfigure, [&] {
        return configureAgent(service, cfg, checked, attributes, movedAside,
                              [&](const std::string& text, bool warning) { tell(service, text, warning); }, prev);
      })) {
    return err;
  }

  puppet::AgentRun run;
  std::optional<api::RunFindings> findings;
  if (Error err = RunStep(kStepRun, [&]() -> Error {
        service.WaitForAgent(600);
        {
          std::optional<certificateWaitNote> note;
          if (service.waitForCertSeconds > 0) note.emplace(service, cfg.Certname);
          run = service.RunAgent(true, "noop", environment);
        }
        recordFingerprints(service);
        // The challenge password is needed only for the request: once the
        // agent holds its certificate it does not stay on disk.
        scrubChallengePassword(service);
        if (run.Accepted()) {
          if (auto f = service.LastRunFindings()) {
            findings = *f;
            result::Update([&](result::RunResult& r) {
              if (!f->Environment.empty()) r.environmentPlaced = f->Environment;
              r.pendingChanges = f->PendingChanges;
            });
          } else {
            logger::Debug("could not read the agent's report", {{"error", f.error()}});
          }
          if (token) (void)client->UpdatePuppetLastRunReport();
          return {};
        }
        if (!run.notRun && run.signal == 0) {
          if (auto fingerprint = service.UnsignedRequest()) {
            return Error(fmt::format("the Puppet server has not signed the certificate request of {} (SHA-256 {}): "
                                     "sign it on the server (puppetserver ca sign --certname {}), then run "
                                     "fenwarde-install again",
                                     cfg.Certname, *fingerprint, cfg.Certname),
                         ErrAwaitingSignature);
          }
        }
        return Error(puppet::RunFailureText(run));
      })) {
    return err;
  }
  if (findings) reportFindings(service, run, *findings, cfg.Certname, environment);
  if (prev.upgrade && result::Snapshot().agentUpgraded) {
    tell(service,
         fmt::format("upgraded: {} now runs OpenVox agent {} (from {} {}){}", cfg.Certname, provisioner::agentVersion,
                     prev.agent.package, prev.agent.version,
                     prev.afresh ? ", enrolled afresh" : prev.agent.enrolment.Enrolled() ? ", with its certificate" : ""),
         false);
  } else if (prev.migrate) {
    tell(service,
         fmt::format("migrated: {} now runs OpenVox agent {} with its certificate; to go back, reinstall {} {} (its "
                     "files in {} are unchanged)",
                     cfg.Certname, provisioner::agentVersion, prev.agent.package, prev.agent.version,
                     prev.agent.sslDir),
         false);
  } else if (!movedAside.empty()) {
    tell(service, "the old SSL directory is kept in " + movedAside, false);
    if (!ssl.certname.empty()) {
      std::string server = !ssl.configuredCAServer.empty() ? ssl.configuredCAServer
                           : ssl.configuredServer.empty()   ? "that issued it"
                                                            : ssl.configuredServer;
      tell(service,
           fmt::format("on the Puppet server {}, revoke the old certificate: puppetserver ca clean --certname {}",
                       server, ssl.certname),
           false);
    }
  }

  if (Error stopping = interrupt::Err()) return stopping;
  (void)service.RunLogged(kFinishEcho);

  Print(fmt::format("{} {} {}\n", "\n ", "🎉", Green("Success!")));
  Print(fmt::format("\n {} {} {}\n", White("Head to"),
                    Blue(fmt::format("https://{}/user/servers", settings::kPortalHost)),
                    White("to add role and subscription.")));
  return {};
}

}  // namespace

std::string ServersText(const config::Config& cfg) {
  if (cfg.ServerList.empty()) return cfg.OpenvoxServer;
  std::string out;
  for (const auto& s : cfg.ServerList) out += (out.empty() ? "" : ",") + s;
  return out;
}

std::string APIBaseURL() {
  return std::string(env::Get("KESTOVA_ENV") == "1" ? settings::kBetaAPIURL : settings::kAPIURL);
}

std::vector<std::string> StepNames(std::string_view mode) {
  if (mode == "masterless") return {kStepCheck, kStepInstall, kStepConfigure};
  std::vector<std::string> names{kStepCheck, kStepInstall, kStepConfigure, kStepRun};
  if (mode == "managed") names.insert(names.begin(), kStepVerifyToken);
  return names;
}

const Error ErrAwaitingSignature("the Puppet server has not signed the certificate request");

bool shouldContinueAfterConfirmation(int fd, Writer& out) {
  for (;;) {
    (void)out.Write(fmt::format(" {} Please confirm to continue (Yes/No)? ", "❔"));
    std::string line;
    bool atEnd = false;
    ReadLine(fd, line, atEnd);
    if (interrupt::Received() != 0) {
      // The error record follows on a line of its own.
      (void)out.Write("\n");
      return false;
    }
    std::string answer = TrimLower(line);
    if (answer.empty()) {
      if (atEnd) {
        (void)out.Write("\n Exiting the setup...\n");
        return false;
      }
      continue;
    }
    if (answer == "y" || answer == "yes") {
      (void)out.Write("\n");
      return true;
    }
    (void)out.Write("\n Exiting the setup...\n");
    return false;
  }
}

Error Install(const std::string& requestedEnvironment, config::Config cfg) {
  // On every way out, a declined question included, the secrets go.
  config::WipeSecretsOnReturn wipeSecrets;
  logger::InitLogger(progress::InitProgressBar(), cfg.Debug);

  // The agent already there, before anything is sent or asked: a migration
  // takes its certname, server and environment.
  std::string environment = requestedEnvironment;
  Previous prev;
  // The host's package tool, chosen once: the detection, the install and
  // its lock waits ask it.
  std::shared_ptr<const pkgtool::Tool> tool = pkgtool::Choose(agentinfo::HostIdentity());
  Error stop = examineAgent(*shell::DefaultRunner(), cfg, environment, prev, tool);

  std::string apiURL = APIBaseURL();
  std::shared_ptr<api::KestovaClient> client = api::NewKestovaClient(apiURL, true, cfg.Certname);

  const std::optional<std::string>& token = config::InstallToken();
  cfg.Opensource = !token.has_value();
  std::shared_ptr<shell::Runner> runner = shell::DefaultRunner();
  auto servicePtr = std::make_shared<puppet::Service>(puppet::NewService(client, runner, cfg));
  const puppet::Service& service = *servicePtr;
  provisioner::Provisioner prov{client, servicePtr};
  prov.tool = tool;
  if (!cfg.RepositoryURL.empty()) prov.seams.repositoryBaseURL = cfg.RepositoryURL;
  prov.seams.lockWaitLimit = provisioner::LockWaitLimit(prov.seams.lockWaitLimit);
  // A wait for the package lock shows on the step's spinner line.
  prov.onLockWait = [](const std::string& note) { progress::SetStepNote(note); };

  // An install that stops here sends nothing but the failure notice.
  if (!stop) (void)service.RunLogged(kStartEcho);

  Print(fmt::format(" {}  {} {} {} {} {} {}\n", "⚙️", White("Configuring Fenwarde on"), Yellow(cfg.Certname),
                    White("with Openvox Server"), Yellow(ServersText(cfg)), White("and environment"),
                    Yellow(environment)));
  for (const auto& line : agentLines(prev)) Print(fmt::format(" {}  {}\n", "⚙️", White(line)));
  if (stop) {
    // Not a step: the log goes back to standard error for the one record.
    logger::InitLogger(nullptr, cfg.Debug);
    if (token) (void)client->NotifyInstallScriptFailure(api::InstallScriptInput{cfg.Certname, ""});
    return stop;
  }
  Print(fmt::format(" {}  Running this tool will install and configure {} in your system.\n", "⚙️",
                    Yellow("Openvox agent")));

  if (!cfg.AssumeYes && !shouldContinueAfterConfirmation()) {
    if (Error stopping = interrupt::Err()) {
      // No step ran: the log goes back to standard error, so that the error
      // record is seen.
      logger::InitLogger(nullptr, cfg.Debug);
      return stopping;
    }
    result::SetFlowOutcome(result::kDeclined);
    return {};
  }
  // A stop signal arrived at the question, after the answer.
  if (Error stopping = interrupt::Err()) return stopping;

  // From the answer on, a stopped install is reported to the API, once,
  // whatever was running (the runners leave it to the flow).
  Error err = installSteps(environment, cfg, client.get(), service, prov, *runner, prev);
  // On every way out of the steps (a failed or stopped run, a later run
  // without the password): once the agent holds its certificate, no
  // challenge password stays in csr_attributes.yaml.
  scrubChallengePassword(service);
  if (err.Is(interrupt::ErrInterrupted()) && token) {
    (void)client->NotifyInstallScriptFailure(api::InstallScriptInput{cfg.Certname, ""});
  }
  return err;
}

Error installAgentIfMissing(const provisioner::Provisioner& p, const puppet::Service& service, shell::Runner& runner,
                            const std::string& agentCommand) {
  if (PathExists(agentCommand)) {
    logger::Info("openvox agent is already installed", {{"puppet", agentCommand}});
    return {};
  }
  logger::Info("installing the openvox agent");
  if (Error err = p.ProvisionPuppet()) return err;
  shell::Result r = runner.Quiet(agentCommand + " resource service puppet ensure=stopped enable=false");
  if (r.Err) return Error("failed to disable the puppet service: " + r.Err.Message(), r.Err);
  return service.FacterNewSetup();
}

Error InstallMasterless(config::Config cfg) {
  config::WipeSecrets();  // a masterless install sends none (a TOKEN is ignored)
  cfg.Opensource = true;
  std::shared_ptr<shell::Runner> runner = shell::DefaultRunner();
  auto servicePtr = std::make_shared<puppet::Service>(puppet::NewService(nullptr, runner, cfg));
  provisioner::Provisioner prov{nullptr, servicePtr};
  if (!cfg.RepositoryURL.empty()) prov.seams.repositoryBaseURL = cfg.RepositoryURL;
  prov.seams.lockWaitLimit = provisioner::LockWaitLimit(prov.seams.lockWaitLimit);

  if (Error err = timed(kStepCheck, [&] { return system::compatibilityCheck(*runner); })) return err;
  prov.tool = pkgtool::Choose(pkgtool::EnvironmentIdentity());
  if (Error err = config::SetOpensourceMode(true)) {
    logger::Warn("failed to record opensource mode", {{"error", err}});
  }
  auto install = [&] { return installAgentIfMissing(prov, *servicePtr, *runner); };
  // With the agent there already, nothing is installed: the step is skipped.
  if (Error err = PathExists(kAgentCommand) ? install() : timed(kStepInstall, install)) return err;
  if (Error stopping = interrupt::Err()) return stopping;
  return timed(kStepConfigure, [&] { return servicePtr->ConfigureMasterless(); });
}

}  // namespace fenwarde::app
