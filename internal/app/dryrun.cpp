// The dry runs: the install's read-only checks made now, and its plan
// recorded by the install's own operations, then printed.
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>

#include "internal/app/app.h"
#include "internal/app/steps.h"
#include "internal/core/env.h"
#include "internal/core/file.h"
#include "internal/core/writer.h"
#include "internal/logger/logger.h"
#include "internal/kestova/client.h"
#include "internal/pkglock/pkglock.h"
#include "internal/plan/plan.h"
#include "internal/prettyfmt/prettyfmt.h"
#include "internal/puppet/serverurl.h"
#include "internal/result/result.h"
#include "internal/system/system.h"
#include "internal/webtee/webtee.h"

namespace fenwarde::app {
namespace {

using prettyfmt::White;
using prettyfmt::Yellow;

// Everything one dry run needs: the plan, the Recorder that stands in for
// the command runner, and an agent service and a provisioner that record
// into them. The service is built as an opensource one whatever the mode,
// so that it has no Webtee: nothing can reach the log server.
struct Planner {
  std::shared_ptr<plan::Plan> plan = std::make_shared<plan::Plan>();
  // Built from *plan, so the plan has to stay declared above it: members are initialised in the
  // order of declaration.
  std::shared_ptr<plan::Recorder> recorder = std::make_shared<plan::Recorder>(*plan);
  std::shared_ptr<puppet::Service> service;
  provisioner::Provisioner prov;
  // The package tools of the plan's commands and their locks, for the lock
  // check.
  std::vector<std::pair<std::string, pkglock::Locks>> packageTools;

  Planner(const Planner&) = delete;  // the command note refers to this one
  Planner& operator=(const Planner&) = delete;
  // Takes the configuration by value: forcing Opensource here does not reach the caller's copy,
  // which still decides the header and the later steps.
  explicit Planner(config::Config cfg, std::shared_ptr<const pkgtool::Tool> tool = nullptr) {
    cfg.Opensource = true;
    puppet::Seams seams;
    // The service gets the same plan as the recorder, so file changes and command lines end up in
    // one list, in the order in which the operations ran.
    seams.plan = plan;
    service = std::make_shared<puppet::Service>(puppet::NewServiceWith(nullptr, recorder, cfg, std::nullopt, seams));
    prov = provisioner::Provisioner{nullptr, service};
    prov.tool = std::move(tool);
    if (!cfg.RepositoryURL.empty()) prov.seams.repositoryBaseURL = cfg.RepositoryURL;
    prov.seams.lockWaitLimit = provisioner::LockWaitLimit(prov.seams.lockWaitLimit);
    // A package command shows the lock that would hold it up now.
    plan->commandNote = [this](std::string_view line) -> std::string {
      // The note stays empty when there is no package tool, when the command takes no package
      // lock, or when nobody holds the lock.
      auto t = prov.Tool();
      if (!t) return "";
      pkglock::Locks locks = t->LocksFor(line);
      if (locks.empty()) return "";
      // Remembered before the holder is looked up, so that install() also learns of tools whose
      // locks are free and can report that none is held.
      packageTools.emplace_back(pkglock::ToolOf(line), locks);
      auto holder = pkglock::FindHolder(locks);
      if (!holder) return "";
      return fmt::format("waits first: the package lock {} is held by {} now (at most {})", holder->lock,
                         holder->Text(), provisioner::WaitText(prov.seams.lockWaitLimit));
    };
  }

  // The host check (the operating system, root, the agent package for the
  // machine, free disk space); it also loads the host's identity and the
  // search path for the rest of the plan.
  Error checkHost() {
    // Only a failure ends the step here; after a success the caller reports it, as PlanMasterless
    // does. PlanInstall does not come this way: it runs checkHostAndServer and then calls
    // hostChecked itself.
    auto start = std::chrono::steady_clock::now();
    Error err = system::compatibilityCheck(*recorder);
    if (err) {
      plan->AddCheck(false, "host: " + err.Message());
      result::StepEnded(kStepCheck, false, MsSince(start));
      return err;
    }
    hostChecked();
    return {};
  }

  // The line of a host check that passed.
  void hostChecked() {
    // NAME, VERSION and ID come from the environment that the host check fills, so this line may
    // only be added after that check has passed.
    plan->AddCheck(true, fmt::format("host: {} {} (ID {}), {}, run as root, enough free disk space", env::Get("NAME"),
                                     env::Get("VERSION"), env::Get("ID"), system::Machine()));
  }

  // The agent's state: installed or not, its certificate, disabled or not.
  void checkAgent(const std::string& certname) {
    // Every line of this method is a passed check, whatever it finds: a missing agent or
    // certificate is a state to show, not a reason to stop the plan.
    plan->AddCheck(true, PathExists(kAgentCommand) ? fmt::format("agent: installed ({})", kAgentCommand)
                                               : fmt::format("agent: not installed ({} is missing)", kAgentCommand));
    // The certificate is looked for first; a request is mentioned only while there is no
    // certificate, and "no certificate" only when both are missing.
    if (auto fingerprint = service->CertificateFingerprint()) {
      plan->AddCheck(true, fmt::format("agent: has its certificate for {} (SHA-256 {})", certname, *fingerprint));
    } else if (auto request = service->UnsignedRequest()) {
      plan->AddCheck(true, fmt::format("agent: its certificate request for {} waits for the server's signature "
                                       "(SHA-256 {})",
                                       certname, *request));
    } else {
      plan->AddCheck(true, fmt::format("agent: no certificate for {} yet", certname));
    }
  }

  // The package installation, recorded; then the lock state of its tools.
  Error install(const std::function<Error()>& work) {
    // The step is opened before the work runs, so that what the work records is listed under it.
    plan->Step(kStepInstall);
    // Recording the package commands calls commandNote, which fills packageTools as a side effect;
    // the lock report below therefore has to come after the work.
    Error err = work();
    std::vector<std::string> tools;
    std::vector<pkglock::Locks> locksOf;
    for (const auto& [t, locks] : packageTools) {
      // One entry per tool, with the locks of its first command: pairs for A, A and B leave tools
      // as A, B, and so at most one line for each.
      if (std::find(tools.begin(), tools.end(), t) != tools.end()) continue;
      tools.push_back(t);
      locksOf.push_back(locks);
    }
    bool held = false;
    for (std::size_t i = 0; i < tools.size(); ++i) {
      const std::string& t = tools[i];
      // The lock is looked up afresh here, so this line can differ from a command's note if the
      // holder came or went in between.
      if (auto holder = pkglock::FindHolder(locksOf[i])) {
        plan->AddCheck(true, fmt::format("package lock of {}: {} held by {}: the install would wait for it", t,
                                         holder->lock, holder->Text()));
        held = true;
      }
    }
    // With no lock-taking command recorded, tools is empty and nothing is said about locks.
    if (!held && !tools.empty()) {
      std::string list;
      for (const auto& t : tools) list += (list.empty() ? "" : ", ") + t;
      plan->AddCheck(true, "package locks: none held now (" + list + ")");
    }
    // Added after the lock lines, so those are shown for a failed installation too. The error goes
    // back to the caller, which prints the checks and stops.
    if (err) plan->AddCheck(false, "the package: " + err.Message());
    return err;
  }

  // Records the marker change for the mode: a managed install removes the file, the others write
  // it.
  void markerFile(bool opensource) {
    const std::string path(config::kOpensourceMarkerPath);
    if (!opensource) {
      plan->Remove(path);
      return;
    }
    // Cuts the path at its last slash ("/a/b/c" gives "/a/b"). The directory is planned only when
    // it is missing, and ahead of the file that goes into it.
    std::string dir = path.substr(0, path.find_last_of('/'));
    if (!PathExists(dir)) plan->Directory(dir, 0755);
    plan->File(path, config::kOpensourceMarkerContent);
  }

  // The checks, and when they all passed, the plan.
  void print(const std::string& header, bool made) const {
    // When the plan could not be made, only the checks are printed: the entries recorded so far
    // would be an incomplete plan that looks like a whole one. Each path out of the two plan
    // functions calls this once, just before it returns.
    if (!made) {
      Print(header + plan::RenderChecks(*plan));
      return;
    }
    Print(header + plan::Render(*plan) +
          "\n The plan could be made: run the same command without --dry-run to carry it out.\n");
  }
};

// Any mode other than "managed" and "opensource" gets the masterless text. The Webtee made here
// serves only to name the log server's URL.
std::string modeLine(std::string_view mode) {
  if (mode == "managed") {
    return fmt::format("managed (TOKEN is set): the commands run under bash, their output streamed to the log "
                       "server {}",
                       webtee::NewWebtee(nullptr).KestovaAPIURL());
  }
  if (mode == "opensource") return "opensource (no TOKEN): the commands run here, their output on the terminal";
  return "masterless: no Puppet server, nothing sent anywhere";
}

// A null environment marks the masterless case and leaves out the server, CA, proxy and
// environment lines.
std::string header(std::string_view mode, const config::Config& cfg, const std::string* environment) {
  std::string out = fmt::format(" {}  {}\n", "⚙️", White("Dry run: what fenwarde-install would do on this host."));
  out += DryRunSays(mode != "masterless");
  out += fmt::format(" Mode: {}\n Certname: {}\n", modeLine(mode), Yellow(cfg.Certname));
  if (environment) {
    // A server list takes precedence: OpenvoxServer is then not shown at all.
    if (cfg.ServerList.empty()) {
      auto server = puppet::ParseServerAddress(cfg.OpenvoxServer);
      out += fmt::format(" Puppet server: {}, port {}\n", Yellow(server.host), puppet::ServerPort(cfg.OpenvoxServer));
    } else {
      std::string list;
      for (const auto& s : cfg.ServerList) list += (list.empty() ? "" : ", ") + s;
      out += fmt::format(" Puppet servers: {} (--server-list: the agent tries them in this order)\n", Yellow(list));
    }
    if (!cfg.CAServer.empty()) out += fmt::format(" CA server: {}\n", Yellow(cfg.CAServer));
    if (!cfg.AgentProxy.empty()) {
      out += fmt::format(" Agent's proxy: {} (the agent's and the installer's requests to the Puppet servers)\n",
                         Yellow(cfg.AgentProxy));
    }
    out += fmt::format(" Agent environment: {}\n", Yellow(*environment));
  }
  return out;
}

}  // namespace

// Builds the promise printed at the top, which has to match what the run really does. The log has
// three cases: it can take a record, it does not exist, or it is refused for another reason, which
// is then quoted.
std::string DryRunSays(bool asksServer) {
  std::string out = asksServer ? " It reads this host's files and its package database, and asks the Puppet server, "
                                 "with GET requests, for its status (and for its CA when one is pinned, the agent "
                                 "has one or a CA server is named); it sends nothing else.\n"
                               : " It reads this host's files and its package database, and sends nothing.\n";
  const std::string log = logger::InstallLogPath();
  fenwarde::Error refused = logger::InstallLogRefusal(log);
  if (!refused) {
    out += " It changes nothing but the install log " + log + ", which gets one record at its end.\n";
  } else if (struct stat st {}; ::lstat(log.c_str(), &st) != 0 && errno == ENOENT) {
    // lstat does not follow links, so a dangling symbolic link counts as present and falls to the
    // last case. errno is read straight after the failed call, before anything can overwrite it.
    out += " It changes nothing: the install log " + log + " does not exist, and a dry run does not make it.\n";
  } else {
    out += " It changes nothing: the install log gets no record (" + refused.Message() + ").\n";
  }
  return out;
}

// Works in three stages: find the agent already there, make the read-only checks, record the plan.
// A failure at any stage prints what was checked and returns the error. The order of the recording
// calls is the order of the printed plan, so a change to the install's order has to be made here
// too.
Error PlanInstall(const std::string& requestedEnvironment, config::Config cfg) {
  // A dry run never sends a secret: only whether each is set counts, and
  // their bytes go now.
  config::WipeSecrets();
  const auto& token = config::InstallToken();
  std::string mode = token ? "managed" : "opensource";
  // The agent already there, found as the install finds it (its package
  // database queried now: a read).
  std::string environment = requestedEnvironment;
  Previous prev;
  std::shared_ptr<const pkgtool::Tool> tool = pkgtool::Choose(agentinfo::HostIdentity());
  // This runs on the real runner, not the recorder, because the package database has to be
  // queried. It comes before the Planner, which takes its own copies of cfg and tool, and before
  // the header, which shows the environment as this call leaves it.
  Error stop = examineAgent(*shell::DefaultRunner(), cfg, environment, prev, tool);
  Planner p(cfg, tool);
  plan::Plan& plan = *p.plan;
  const puppet::Service& service = *p.service;
  std::string top = header(mode, cfg, &environment);

  // What was found is listed before a stop is acted on, so that the reason for it can be read next
  // to the agent concerned.
  for (const auto& line : agentLines(prev)) plan.AddCheck(true, "agent found: " + line);
  if (stop) {
    plan.AddCheck(false, stop.Message());
    p.print(top, false);
    return stop;
  }

  // The checks that only read, made now: the install's own.
  auto start = std::chrono::steady_clock::now();
  // Collects what the checks learn; the lines below and configureAgent both work from it instead
  // of asking the server again.
  Checked checked;
  Error checkErr = checkHostAndServer(service, *p.recorder, cfg, checked);
  result::StepEnded(kStepCheck, !checkErr, MsSince(start));
  if (checkErr) {
    plan.AddCheck(false, std::string(kStepCheck) + ": " + checkErr.Message());
    p.print(top, false);
    return checkErr;
  }
  p.hostChecked();
  // A server that did not answer is still a passed check, because another one did. With a list of
  // a and b where only b answers, a gets this line and the next one names b and adds that the
  // agent will use it.
  for (const auto& [server, err] : checked.found.skipped) {
    plan.AddCheck(true, fmt::format("Puppet server {} did not answer: {}", puppet::HostPortText(server), err.Message()));
  }
  plan.AddCheck(true, fmt::format("Puppet server: {} answered 200{}{}", checked.found.url,
                                  checked.pinned ? ", its certificate verified against the pinned CA" : "",
                                  checked.found.skipped.empty() ? "" : ": the agent will use it"));
  // Skipped for a pinned CA, whose fingerprint has a line of its own below.
  if (!service.network.caServer.host.empty() && checked.serverCA && !checked.pinned) {
    plan.AddCheck(true, fmt::format("CA server: {} handed out its CA (SHA-256 {})",
                                    puppet::HostPortText(service.network.caServer), checked.serverCA->Fingerprint()));
  }
  if (checked.pinned) {
    plan.AddCheck(true, fmt::format("Puppet server's CA: the pinned one (SHA-256 {})", checked.serverCA->Fingerprint()));
  }
  // Problems in the SSL directory do not end the dry run at this point; they are joined with "; "
  // into one line that names the option that helps.
  if (!checked.ssl.problems.empty()) {
    std::string found;
    for (const auto& problem : checked.ssl.problems) found += (found.empty() ? "" : "; ") + problem;
    plan.AddCheck(true, "agent's SSL directory: cannot work with this server (" + found +
                            "): --reenrol moves it aside");
  }
  p.checkAgent(cfg.Certname);
  // Looked up once and kept, so that the check line and the early end of the plan below cannot
  // disagree.
  bool disabled = PathExists(kAgentDisabledLock);
  plan.AddCheck(true, disabled ? fmt::format("agent: disabled by an administrator ({})", kAgentDisabledLock)
                               : "agent: not disabled");

  // The plan, in the install's order.
  plan.Step("");
  (void)service.RunLogged(kStartEcho);
  plan.Note(cfg.AssumeYes ? "the confirmation is answered yes (--yes)"
                          : "asks \"Please confirm to continue (Yes/No)?\": anything but y or yes stops the install");
  if (token) {
    plan.Step(kStepVerifyToken);
    // Request only adds an entry. The query carries a placeholder, so the printed plan never shows
    // the token.
    plan.Request("GET", api::VerifyTokenURL(APIBaseURL(), cfg.Certname) + "?token=(the install token)",
                 "not sent by a dry run: a token may be single-use");
  }
  plan.Step("");
  // With a token the marker is removed, without one it is written. This comes before the disabled
  // check, so a disabled host has the marker change in its plan as well.
  p.markerFile(!token);
  plan.Step(kStepCheck);
  plan.Note("the host check, the Puppet server probe (and its CA, when pinned or when the agent has one), as made "
            "now (above)");
  if (disabled) {
    plan.Step("");
    plan.Note("the agent is disabled: the install stops here, without an error, and installs nothing");
    (void)service.RunLogged(kDisabledEcho);
    // Not a failure: the plan is complete at this point, so it is printed whole and no error is
    // returned, while the outcome tells this end apart from a full install.
    result::SetFlowOutcome(result::kDisabled);
    p.print(top, true);
    return {};
  }
  // p.prov works through the recording service, so replacing the agent here adds entries to the
  // plan and leaves the host's packages alone.
  if (Error err = p.install([&] { return replaceAgent(service, p.prov, prev); })) {
    p.print(top, false);
    return err;
  }
  plan.Step(kStepConfigure);
  // The certificate request's attributes as the install writes them, the
  // challenge password (a secret) replaced by a placeholder.
  puppet::CsrAttributes attributes = service.csrAttributes;
  if (config::ChallengePassword()) {
    attributes.customAttributes.push_back({"challengePassword", "(the challenge password, not shown)"});
  }
  // Filled in by configureAgent when the old SSL directory is moved aside; still empty at the end,
  // it means there is nothing to say about it.
  std::string movedAside;
  // Nothing here can fail in a plan but a value that cannot go into a file,
  // which the install refuses as well.
  Error err = configureAgent(
      service, cfg, checked, attributes, movedAside,
      [&](const std::string& text, bool warning) { plan.Note(std::string(warning ? "warns: " : "says: ") + text); },
      prev);
  // Needed only when the old configuration lies at another path than the new one, since the entry
  // for the new file cannot show changes against a file elsewhere.
  if (!err && prev.migrate && prev.agent.puppetConf != service.seams.paths.puppetConf) {
    // The old agent's configuration against the one written.
    for (const auto& e : plan.Entries()) {
      if (e.kind != plan::Kind::File || e.text != service.seams.paths.puppetConf) continue;
      // An old file that cannot be read is compared as empty text, so the whole new configuration
      // shows up as added.
      auto old = ReadFile(prev.agent.puppetConf);
      plan.Note("the configuration, from the old agent's to OpenVox's:\n" +
                plan::UnifiedDiff(old ? *old : std::string(), e.content, prev.agent.puppetConf, e.text));
      // The note adds to the plan that this loop is walking through, so the loop must end here and
      // not go on to a next entry.
      break;
    }
  }
  if (err) {
    plan.AddCheck(false, "the configuration: " + err.Message());
    p.print(top, false);
    return err;
  }
  plan.Step(kStepRun);
  // The dry run does not wait for the lock: it reports the run in progress and notes that the
  // install would.
  if (service.IsAgentRunning()) {
    plan.AddCheck(true, "agent: a run holds its lock now: the install would wait for it, at most 10 min");
    plan.Note("waits while an agent run holds the agent's lock, at most 10 min");
  } else {
    plan.AddCheck(true, "agent: no run in progress");
  }
  puppet::AgentRun run = service.RunAgent(true, "noop", environment);
  if (!config::ChallengePassword() && PathExists(service.seams.paths.csrAttributes)) {
    // The install looks into the file then; the dry run does not read it.
    plan.Note("once the agent holds its certificate: take a challenge password that an earlier run left in " +
              service.seams.paths.csrAttributes + " out of it, if there is one");
  }
  if (config::ChallengePassword()) {
    // Without other attributes the file would hold the password alone, so it is removed; with
    // some, it is written again to keep them.
    plan.Note(service.csrAttributes.empty()
                  ? "once the agent holds its certificate: remove " + service.seams.paths.csrAttributes +
                        " (the challenge password does not stay on disk)"
                  : "once the agent holds its certificate: write " + service.seams.paths.csrAttributes +
                        " again without the challenge password");
  }
  // Checked only after the notes above, but nothing is lost by that: with made false the plan's
  // steps are not printed.
  if (run.notRun) {
    plan.AddCheck(false, "the agent run: " + run.notRun.Message());
    p.print(top, false);
    return run.notRun;
  }
  // Only a managed install has this request; without a token no report is sent.
  if (token) {
    plan.Request("PUT", api::LastRunReportURL(APIBaseURL()),
                 "after an accepted run: the agent's last-run report, sent with the agent's certificate");
  }
  plan.Step("");
  if (!movedAside.empty()) {
    // The revocation hint needs the certname found in the old SSL directory; when that is empty,
    // only the directory's new place is given.
    plan.Note("says: the old SSL directory is kept in " + movedAside +
              (checked.ssl.certname.empty() ? std::string()
                                            : ", and how to revoke the old certificate (puppetserver ca clean "
                                              "--certname " + checked.ssl.certname + ")"));
  }
  (void)service.RunLogged(kFinishEcho);
  p.print(top, true);
  return {};
}

Error PlanMasterless(config::Config cfg) {
  config::WipeSecrets();  // a masterless install sends none (a TOKEN is ignored)
  // No tool is handed over, unlike in PlanInstall, where looking for an existing agent has already
  // chosen one.
  Planner p(cfg);
  plan::Plan& plan = *p.plan;
  std::string top = header("masterless", cfg, nullptr);
  auto start = std::chrono::steady_clock::now();
  // checkHost has already recorded the failed check and ended the step, so only the printing is
  // left; the success is reported below.
  if (Error err = p.checkHost()) {
    p.print(top, false);
    return err;
  }
  result::StepEnded(kStepCheck, true, MsSince(start));
  p.checkAgent(cfg.Certname);

  plan.Step("");
  // A masterless node gets the opensource marker even when TOKEN is set.
  p.markerFile(true);
  // Tested here as well, so that the plan says in words why the step has no commands instead of
  // showing an empty one.
  if (PathExists(kAgentCommand)) {
    plan.Step(kStepInstall);
    plan.Note("the agent is installed already: nothing to install");
  } else if (Error err = p.install([&] { return installAgentIfMissing(p.prov, *p.service, *p.recorder); })) {
    p.print(top, false);
    return err;
  }
  plan.Step(kStepConfigure);
  // Records the configuration without a server; an error here leaves only the checks in the
  // output, as in PlanInstall.
  if (Error err = p.service->ConfigureMasterless()) {
    plan.AddCheck(false, "the configuration: " + err.Message());
    p.print(top, false);
    return err;
  }
  p.print(top, true);
  return {};
}

}  // namespace fenwarde::app
