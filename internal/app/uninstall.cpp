// The uninstall: the OpenVox agent, its service, its configuration and the
// installer's files taken off the host; the SSL directory kept aside (or
// deleted); what only the Puppet server can do printed. And its dry run.
#include "internal/app/uninstall.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>

#include "internal/app/steps.h"
#include "internal/config/config.h"
#include "internal/core/dryrun.h"
#include "internal/core/env.h"
#include "internal/core/file.h"
#include "internal/core/writer.h"
#include "internal/interrupt/interrupt.h"
#include "internal/logger/logger.h"
#include "internal/pkglock/pkglock.h"
#include "internal/pkgtool/pkgtool.h"
#include "internal/plan/plan.h"
#include "internal/prettyfmt/prettyfmt.h"
#include "internal/progress/progress.h"
#include "internal/puppet/shellword.h"
#include "internal/result/result.h"
#include "internal/status/status.h"
#include "internal/system/system.h"

namespace fenwarde::app {
namespace {

using prettyfmt::Green;
using prettyfmt::White;
using prettyfmt::Yellow;

// A symbolic link counts as there even when its target is gone, because lstat looks at the link
// itself. A failed lookup for whatever reason, a missing parent or a denied one, reads as absent.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Removes one of the installer's files, or records it in the plan; adds it
// to `removed` when it went (a file the package's removal took already is
// not).
Error removeFile(const puppet::Service& service, const std::string& path, std::vector<std::string>& removed) {
  // In a plan the path counts as removed without being touched, so the caller's list reads as it
  // would after a real run.
  if (service.seams.plan) {
    service.seams.plan->Remove(path);
    removed.push_back(path);
    return {};
  }
  // Second barrier behind the plan: in a dry run whose service carries no plan, this returns an
  // error instead of reaching unlink.
  if (dryrun::Active()) return dryrun::Refusal("remove " + path);
  if (::unlink(path.c_str()) != 0) {
    // The list of files was made before the package was removed, so one may have gone with it.
    // That is success, but the path stays out of `removed`, which names only what this function
    // took away.
    if (errno == ENOENT) return {};
    return PathError("remove", path, errno);
  }
  logger::Info("removed", {{"path", path}});
  removed.push_back(path);
  return {};
}

// Deletes the SSL directory (--purge), or records it in the plan.
Error deleteSSLDir(const puppet::Service& service) {
  const std::string& ssl = service.seams.paths.sslDir;
  if (service.seams.plan) {
    service.seams.plan->Remove(ssl);
    service.seams.plan->Note("deleted with everything in it, the private key too (--purge)");
    return {};
  }
  if (dryrun::Active()) return dryrun::Refusal("delete " + ssl);
  // With an error_code, remove_all reports a failure here instead of throwing, and a directory
  // already gone is no error. On failure part of the tree may be deleted already, as nothing is
  // put back.
  std::error_code ec;
  std::filesystem::remove_all(ssl, ec);
  if (ec) return Error("could not delete " + ssl + ": " + ec.message());
  logger::Info("the agent's SSL directory deleted", {{"path", ssl}});
  return {};
}

// The agent detection, asking the host's package tool and reading the
// agent's files where the service finds them.
agentinfo::Agent detectAgent(const puppet::Paths& paths, std::shared_ptr<const pkgtool::Tool> tool) {
  agentinfo::Options options;
  options.pinnedVersion = std::string(provisioner::agentVersion);
  // The directory is cut from the service's own path, so that detection and removal look at the
  // same place: "/a/b/puppet.conf" gives "/a/b".
  options.paths.aioConfDir = paths.puppetConf.substr(0, paths.puppetConf.find_last_of('/'));
  options.paths.aioSSLDir = paths.sslDir;
  options.tool = std::move(tool);
  return status::DetectAgent(*shell::DefaultRunner(), options);
}

// What the person is told (and the install log records).
void say(const std::string& text) {
  Print(fmt::format(" {}  {}\n", "⚙️", White(text)));
  logger::Audit(text, {{"finding", "note"}});
}

std::string listOf(const std::vector<std::string>& names) {
  // Names "a" and "b" give "a, b"; no names give an empty string.
  std::string list;
  for (const auto& n : names) list += (list.empty() ? "" : ", ") + n;
  return list;
}

std::string fileList(const Installation& found) { return listOf(found.files); }

// The host's identity and the search path, as the install loads them; root
// only.
Error prepareHost() {
  // The order matters: os-release goes into the environment first, since ID is read from there
  // later to choose the package tool and to recognise Turris OS. PATH is changed only once the run
  // is known to be root's.
  if (Error e = system::LoadOSReleaseEnv()) return e;
  if (Error e = system::RequireRootUser()) return e;
  return env::Set("PATH", system::kSystemPath);
}

// An agent's program that no package of the database holds: removing the
// rest would leave it, and an uninstall that says "removed".
Error refuseStray(const Installation& found) {
  return Error(fmt::format("{} is on this host, but the package database knows no agent package that holds it: "
                           "uninstall removes the agent with its package tool, and nothing was changed",
                           found.agent.program));
}

// The packages that depend on the agent's, without --remove-dependents.
Error refuseDependents(const Installation& found) {
  // ErrDependents goes along as the underlying error, as ErrNotOurAgent does in refuseForeign, so
  // that a caller can tell these refusals from other failures without reading the text.
  return Error(fmt::format("{} is needed by other packages on this host, which its removal would take with it: "
                           "{}. Nothing was changed: remove them first, or run fenwarde-install uninstall again "
                           "with --remove-dependents to remove them as well",
                           found.package, listOf(found.dependents)),
               ErrDependents);
}

Error refuseForeign(const Installation& found) {
  return Error(fmt::format("this host runs {}, which fenwarde-install does not install: uninstall leaves it alone, "
                           "and nothing was changed",
                           found.agent.Describe()),
               ErrNotOurAgent);
}

}  // namespace

const Error ErrNotOurAgent("an agent fenwarde-install does not install");
const Error ErrDependents("other packages depend on the agent's");

// In the order in which RemoveInstallation runs them; the two must stay in step.
std::vector<std::string> UninstallStepNames() { return {kStepStop, kStepRemove, kStepFiles}; }

// Takes a snapshot and changes nothing. The removal later works from it rather than looking again,
// so it has to be made before the first step.
Installation FindInstallation(const agentinfo::Agent& agent, const puppet::Paths& paths, const std::string& marker) {
  Installation f;
  f.agent = agent;
  if (agent.Installed()) {
    if (agent.product == agentinfo::Product::OpenVox) {
      // Only an OpenVox agent gets a package name here. For another product `package` stays empty
      // and `foreignAgent` is set, which both callers refuse before they plan or remove anything.
      f.package = agent.package;
      f.gem = agent.gem;
    } else {
      f.foreignAgent = true;
    }
  }
  // Only files that exist are listed, and they are later removed in this order, the marker last.
  for (const std::string& p : {paths.puppetConf, paths.csrAttributes, paths.factFile, marker}) {
    if (exists(p)) f.files.push_back(p);
  }
  f.sslDir = exists(paths.sslDir);
  const agentinfo::Enrolment& e = agent.enrolment;
  // A request still waiting for the CA counts as enrolled too, so ServerCommands also names the
  // clean-up for a host whose certificate was never signed.
  f.enrolled = e.certificateSHA256.has_value() || e.requestSHA256.has_value();
  const bool conf = exists(paths.puppetConf);
  const bool serverSet = agent.conf.Agent("server").has_value() || agent.conf.Agent("server_list").has_value();
  // The detected certname is taken over only when a puppet.conf, a certificate or a request backs
  // it. Otherwise it stays empty, and the uninstall speaks of "this host".
  if ((conf || f.enrolled) && !e.certname.empty()) f.certname = e.certname;
  // Server, port and CA server are reported only when puppet.conf itself sets `server` or
  // `server_list`; a `ca_server` standing alone is not taken over.
  if (conf && serverSet) {
    f.server = e.server;
    f.port = e.port;
    f.caServer = agent.conf.Agent("ca_server").value_or("");
  }
  if (conf) {
    // The mode follows from two facts, once puppet.conf exists. Marker and server give
    // "opensource", the marker alone "masterless", a server alone "managed"; with neither, or
    // without puppet.conf, the mode keeps its initial value.
    if (exists(marker)) {
      f.mode = serverSet ? "opensource" : "masterless";
    } else if (serverSet) {
      f.mode = "managed";
    }
  }
  return f;
}

Result<std::vector<std::string>> PackageRemovalCommands(const Installation& found, const pkgtool::Tool* tool) {
  // No package is a success with no commands, not an error, and it is settled before the tool is
  // looked at: leftover files can be cleaned up on a host whose package tool is unknown.
  if (found.package.empty()) return std::vector<std::string>{};
  if (!tool || !tool->Installs()) {
    std::string id = tool ? tool->Host().id : env::Get("ID");
    return Fail(Error(fmt::format("no package tool is known for this host's distribution ({}): nothing was changed",
                                  id.empty() ? "no ID in /etc/os-release" : id)));
  }
  // The dependents are passed on to the tool, so `found.dependents` must be filled by
  // checkRemovable before the removal asks for its commands.
  return tool->Remove(found.agent.Package(), found.gem, found.dependents);
}

Result<std::vector<std::string>> FindDependents(const Installation& found, const pkgtool::Tool& tool,
                                                shell::Runner& runner) {
  if (found.package.empty()) return std::vector<std::string>{};
  // The tools' simulations only read: a dry run lets them run.
  dryrun::QueryScope query;
  // The tool decides which command lines to ask, and this callback only runs them. Output, exit
  // code and run error go back together, so the tool itself judges whether an answer can be used.
  auto deps = tool.Dependents(found.agent.Package(), found.gem, [&](std::string_view line) {
    shell::Result r = runner.Capture(line);
    return pkgtool::Answer{r.Output, static_cast<int>(r.ExitCode), r.Err};
  });
  if (deps) return deps;
  std::string text = fmt::format("could not tell which packages the removal of {} would take with it ({}). Nothing "
                                 "was changed",
                                 found.package, deps.error().Message());
  // A package that dpkg holds half installed gets a way out in the message, because running the
  // uninstall again would meet the same refusal. The first error stays attached below the longer
  // text.
  if (!found.agent.Whole()) {
    text += fmt::format(": its package is {} (dpkg), which the package tool refuses to remove; dpkg --remove "
                        "--force-remove-reinstreq {} takes it off, or fenwarde-install installs it whole again",
                        found.agent.packageState, found.package);
  }
  return Fail(Error(text, deps.error()));
}

// The removal proper, shared by the real run and the dry run. It fixes the order and the skip
// conditions, while `step` decides what surrounds the work: a spinner or an entry in the plan. The
// first error ends it and nothing done before is undone; `removed` then holds what had gone by
// that point.
Error RemoveInstallation(const Installation& found, const puppet::Service& service,
                         const provisioner::Provisioner& prov, bool purge, const StepRunner& step, Removed& removed) {
  const bool turris = env::Get("ID") == "turrisos";
  auto tool = prov.Tool();
  // The package's tool known before anything changes: a host whose tool is
  // unknown keeps its agent running.
  auto removal = PackageRemovalCommands(found, tool.get());
  // An empty command list passes here; only an unknown tool for a package that is there stops the
  // run, with the service still up.
  if (!removal) return removal.error();
  // Its service first, while the agent's own command is there to stop it.
  if (Error e = step(kStepStop, !found.agent.Installed() || turris || found.gem, [&] {
        // ensure=stopped ends the running service and enable=false keeps it from starting at boot.
        // A failure here returns before the package is touched.
        return service.RunLogged("puppet resource service puppet ensure=stopped enable=false");
      })) {
    return e;
  }
  if (Error e = step(kStepRemove, found.package.empty(), [&]() -> Error {
        // The commands run in the tool's order and the first failure ends the step, so the SSL
        // directory and the configuration are still in place when the package could not be
        // removed.
        for (const auto& command : *removal) {
          if (Error err = prov.runPackageCommand(command)) {
            return Error("failed to remove the agent's package: " + err.Message(), err);
          }
        }
        return {};
      })) {
    return e;
  }
  // What the package tool keeps of puppet.conf: the enrolment's settings.
  std::vector<std::string> kept;
  // The tool can be null only when there is no package, as a package without a tool returned
  // above. The suffix list is then empty and no copies are looked for.
  if (tool) {
    kept = tool->SavedConfigSuffixes();
    for (const auto& s : tool->NewConfigSuffixes()) kept.push_back(s);
  }
  const std::string& conf = service.seams.paths.puppetConf;
  bool keptCopies = false;
  // This looks at the disk after the package step, so copies the tool has just written are seen,
  // whereas `found` dates from before it. With no SSL directory and no files found, a single such
  // copy is enough to make the last step run.
  for (const auto& s : kept) keptCopies = keptCopies || exists(conf + s);
  const bool nothingLeft = !found.sslDir && found.files.empty() && !keptCopies;
  return step(kStepFiles, nothingLeft, [&]() -> Error {
    if (found.sslDir) {
      if (purge) {
        if (Error e = deleteSSLDir(service)) return e;
      } else {
        auto moved = service.MoveSSLDirAside("removed");
        if (!moved) return moved.error();
        // Set in a plan as well, though only a real run logs the move.
        removed.movedAside = *moved;
        if (!service.seams.plan) {
          logger::Info("the agent's SSL directory moved aside",
                       {{"from", service.seams.paths.sslDir}, {"to", removed.movedAside}});
        }
      }
    }
    for (const std::string& f : found.files) {
      // A stop signal is honoured between files: those already unlinked stay gone, the rest stay
      // where they are, and the step ends with the interrupted error.
      if (Error e = interrupt::Err()) return e;
      if (Error e = removeFile(service, f, removed.files)) return e;
    }
    if (Error e = interrupt::Err()) return e;
    auto copies = prov.RemoveConfigCopies(kept);
    if (!copies) return copies.error();
    // The copies join the installer's files, so that the closing "removed ..." line names both.
    removed.files.insert(removed.files.end(), copies->begin(), copies->end());
    // In a dry run the package is still there: what its tool keeps of
    // puppet.conf is known only once it has removed it.
    if (service.seams.plan && !found.package.empty() && !kept.empty()) {
      std::string names;
      for (const auto& s : kept) names += (names.empty() ? "" : ", ") + std::string("puppet.conf") + s;
      service.seams.plan->Note("and what the package tool keeps of puppet.conf when it removes the package (" + names +
                               "), with the enrolment's settings in it");
    }
    return Error();
  });
}

// Gives text to show; nothing is run or sent to the server. A `ca_server` wins over the server,
// and with neither known the line reads "on the Puppet server that issued it".
std::vector<std::string> ServerCommands(const Installation& found) {
  // Without a certificate or request there is nothing on the CA to clean, and without a certname
  // the commands could not name it.
  if (!found.enrolled || found.certname.empty()) return {};
  // The CA cleans the certificate: a CA server of its own when the agent
  // names one.
  std::string where = !found.caServer.empty() ? found.caServer
                      : found.server.empty()  ? "that issued it"
                                              : found.server;
  return {
      fmt::format("on the Puppet server {}, revoke and delete the certificate of {}: puppetserver ca clean --certname {}",
                  where, found.certname, found.certname),
      fmt::format("where PuppetDB is used, remove {} from it: puppet node deactivate {}", found.certname,
                  found.certname),
  };
}

namespace {

// Runs one step of the uninstall under the spinner, unless it is stopping;
// a step with nothing to do is left out (skipped in the result).
Error runStep(const std::string& caption, bool skip, const std::function<Error()>& work) {
  // The stop is checked before the skip, so an interrupted run ends here even when the step has
  // nothing to do.
  if (Error stopping = interrupt::Err()) return stopping;
  if (skip) return {};
  return RunStep(caption, work);
}

void recordFound(const Installation& found) {
  // Empty values leave the result's certname, server and port as they were. Both callers record
  // this before they refuse anything, so a refused run still says what it found.
  result::Update([&](result::RunResult& r) {
    r.mode = found.mode;
    if (!found.certname.empty()) r.certname = found.certname;
    if (!found.server.empty()) {
      r.server = found.server;
      r.port = found.port;
    }
  });
}

// What an uninstall would take off this host, in a line or two.
std::string whatGoes(const Installation& found, bool purge) {
  std::string out;
  if (!found.package.empty()) {
    out += fmt::format(" {}  {} {}\n", "⚙️", White("The agent to remove:"), Yellow(found.agent.Describe()));
  }
  if (found.sslDir) {
    out += fmt::format(" {}  {} {}\n", "⚙️", White("Its SSL directory, with the host's private key and certificate:"),
                       Yellow(purge ? "deleted (--purge)" : "moved aside and kept (mode 0700)"));
  }
  // Dependents get this far only with --remove-dependents, since checkRemovable refuses them
  // otherwise.
  if (!found.dependents.empty()) {
    out += fmt::format(" {}  {} {}\n", "⚙️", White("The packages that need it, removed as well (--remove-dependents):"),
                       Yellow(listOf(found.dependents)));
  }
  if (!found.files.empty()) out += fmt::format(" {}  {} {}\n", "⚙️", White("Removed:"), Yellow(fileList(found)));
  return out;
}

// What is settled before anything changes (and before the question): an
// agent's program that no package holds, the package tool, and the packages
// that need the agent's (found.dependents), which stop the uninstall
// unless they are to go too.
Error checkRemovable(Installation& found, const std::shared_ptr<const pkgtool::Tool>& tool, bool removeDependents) {
  if (found.package.empty()) {
    // A program on disk without a package would survive the uninstall, so it is refused. A gem is
    // exempt from this check, as it is from the same one after the removal.
    if (!found.gem && !found.agent.program.empty() && PathExists(found.agent.program)) return refuseStray(found);
    return {};
  }
  // The commands themselves are thrown away; the call only proves that a tool is known. The
  // dereference of `tool` on the next line relies on it, because a null tool returns an error
  // here.
  if (auto commands = PackageRemovalCommands(found, tool.get()); !commands) return commands.error();
  auto deps = FindDependents(found, *tool, *shell::DefaultRunner());
  if (!deps) return deps.error();
  // Stored before the refusal, which lists them from `found`, and kept for the removal commands
  // when they are to go as well.
  found.dependents = *deps;
  if (!found.dependents.empty() && !removeDependents) return refuseDependents(found);
  return {};
}

// The host's package tool, chosen once from os-release (loaded by
// prepareHost).
std::shared_ptr<const pkgtool::Tool> hostTool() { return pkgtool::Choose(pkgtool::EnvironmentIdentity()); }

const char* kNothing = "Nothing to uninstall: no OpenVox agent, no agent configuration and no SSL directory on this host";

}  // namespace

// Up to the question this only reads the host, so a refusal or a "no" leaves it unchanged. Nothing
// found and a declined question both return success; the flow outcome in the result tells them
// apart from a removal.
Error Uninstall(const UninstallOptions& o) {
  if (Error e = prepareHost()) return e;
  config::Config cfg;
  cfg.Opensource = true;
  auto runner = shell::DefaultRunner();
  auto service = std::make_shared<puppet::Service>(puppet::NewService(nullptr, runner, cfg));
  provisioner::Provisioner prov{nullptr, service};
  prov.seams.lockWaitLimit = provisioner::LockWaitLimit(prov.seams.lockWaitLimit);
  prov.onLockWait = [](const std::string& note) { progress::SetStepNote(note); };
  prov.tool = hostTool();

  Installation found = FindInstallation(detectAgent(service->seams.paths, prov.tool), service->seams.paths,
                                        std::string(config::kOpensourceMarkerPath));
  recordFound(found);
  if (found.foreignAgent) return refuseForeign(found);
  if (Error e = checkRemovable(found, prov.tool, o.removeDependents)) return e;
  // Asked only after checkRemovable, so a stray agent program is reported as an error and not as
  // "nothing to uninstall".
  if (found.Nothing()) {
    say(kNothing);
    result::SetFlowOutcome(result::kAbsent);
    return {};
  }
  std::string name = found.certname.empty() ? std::string("this host") : found.certname;
  Print(fmt::format(" {}  {} {}\n", "⚙️", White("Uninstalling Openvox from"), Yellow(name)));
  Print(whatGoes(found, o.purge));
  if (!o.assumeYes && !shouldContinueAfterConfirmation()) {
    // An interrupted question must not be recorded as declined, so a pending stop is looked for
    // before the outcome is set.
    if (Error stopping = interrupt::Err()) return stopping;
    result::SetFlowOutcome(result::kDeclined);
    return {};
  }
  if (Error stopping = interrupt::Err()) return stopping;

  // From here on the records appear above the steps' spinner lines.
  logger::InitLogger(progress::InitProgressBar(), o.debug);
  Removed removed;
  if (Error e = RemoveInstallation(found, *service, prov, o.purge, runStep, removed)) return e;
  if (Error stopping = interrupt::Err()) return stopping;
  // The package tool said it removed the package: the agent's program must
  // be gone with it.
  if (!found.gem && !found.agent.program.empty() && PathExists(found.agent.program)) {
    return Error(fmt::format("{} is still on this host after the removal of {}: the agent is not uninstalled",
                             found.agent.program, found.package.empty() ? std::string("its package") : found.package));
  }
  if (!removed.files.empty()) say("removed " + listOf(removed.files));
  if (!removed.movedAside.empty()) {
    say("the agent's SSL directory is kept in " + removed.movedAside +
        " (mode 0700): it holds the host's private key; delete it once it is no longer needed");
  }
  // Said only after a removal that succeeded and was checked, because cleaning the certificate is
  // the operator's remaining work.
  for (const auto& line : ServerCommands(found)) say(line);
  if (Error stopping = interrupt::Err()) return stopping;
  result::SetFlowOutcome(result::kRemoved);
  Print(fmt::format("{} {} {}\n", "\n ", "🎉", Green("Uninstalled!")));
  return {};
}

// Follows the real run through the same functions, but with a recording runner and a plan in the
// service. Detection and the dependents' simulations still ask the real host, so the plan rests on
// its present state.
Error PlanUninstall(const UninstallOptions& o) {
  // Kept instead of returned at once, so that the failure can be shown as a failed check under the
  // dry run's title. The package tool is chosen only without it, as the choice needs os-release.
  Error hostErr = prepareHost();
  auto plan = std::make_shared<plan::Plan>();
  auto recorder = std::make_shared<plan::Recorder>(*plan);
  config::Config cfg;
  cfg.Opensource = true;
  puppet::Seams seams;
  // This pointer is what turns removeFile, deleteSSLDir and the other steps from acting to
  // recording.
  seams.plan = plan;
  auto service = std::make_shared<puppet::Service>(puppet::NewServiceWith(nullptr, recorder, cfg, std::nullopt, seams));
  provisioner::Provisioner prov{nullptr, service};
  prov.seams.lockWaitLimit = provisioner::LockWaitLimit(prov.seams.lockWaitLimit);
  if (!hostErr) prov.tool = hostTool();
  // A package command shows the lock that would hold it up now.
  plan->commandNote = [&](std::string_view line) -> std::string {
    if (!prov.tool) return "";
    auto holder = pkglock::FindHolder(prov.tool->LocksFor(line));
    if (!holder) return "";
    return fmt::format("waits first: the package lock {} is held by {} now (at most {})", holder->lock,
                       holder->Text(), provisioner::WaitText(prov.seams.lockWaitLimit));
  };

  std::string top = fmt::format(" {}  {}\n", "⚙️", White("Dry run: what fenwarde-install uninstall would do on this host."));
  top += DryRunSays(false);
  if (hostErr) {
    plan->AddCheck(false, "host: " + hostErr.Message());
    Print(top + plan::RenderChecks(*plan));
    return hostErr;
  }
  plan->AddCheck(true, fmt::format("host: {} {} (ID {}), run as root", env::Get("NAME"), env::Get("VERSION"),
                                   env::Get("ID")));
  Installation found = FindInstallation(detectAgent(service->seams.paths, prov.tool), service->seams.paths,
                                        std::string(config::kOpensourceMarkerPath));
  recordFound(found);
  // Having no agent passes this check; only another product's agent fails it.
  plan->AddCheck(!found.foreignAgent, "agent: " + (found.agent.Installed() ? found.agent.Describe()
                                                                            : std::string("no agent installed")));
  if (found.foreignAgent) {
    Error e = refuseForeign(found);
    Print(top + plan::RenderChecks(*plan));
    return e;
  }
  if (Error e = checkRemovable(found, prov.tool, o.removeDependents)) {
    plan->AddCheck(false, e.Message());
    Print(top + plan::RenderChecks(*plan));
    return e;
  }
  if (!found.package.empty()) {
    plan->AddCheck(true, found.dependents.empty()
                             ? "packages that need " + found.package + ": none"
                             : "packages that need " + found.package + ": " + listOf(found.dependents) +
                                   ", removed as well (--remove-dependents)");
  }
  plan->AddCheck(true, found.sslDir ? "SSL directory: " + service->seams.paths.sslDir : "SSL directory: none");
  plan->AddCheck(true, found.files.empty() ? "the installer's files: none" : "the installer's files: " + fileList(found));
  if (found.Nothing()) {
    Print(top + plan::RenderChecks(*plan) + "\n " + kNothing + "\n");
    result::SetFlowOutcome(result::kAbsent);
    return {};
  }
  plan->Step("");
  plan->Note(o.assumeYes ? "the confirmation is answered yes (--yes)"
                         : "asks \"Please confirm to continue (Yes/No)?\": anything but y or yes stops the uninstall");
  Removed removed;
  Error err = RemoveInstallation(found, *service, prov, o.purge,
                                 [&](const std::string& caption, bool skip, const std::function<Error()>& work) {
                                   // A skipped step still appears with its caption and "nothing to
                                   // do", where the real run leaves it out. Otherwise the same
                                   // work runs, writing into the plan.
                                   plan->Step(caption);
                                   if (skip) {
                                     plan->Note("nothing to do");
                                     return Error();
                                   }
                                   return work();
                                 },
                                 removed);
  if (err) {
    // After an error only the checks are printed: the steps recorded so far would look like a
    // complete plan.
    plan->AddCheck(false, err.Message());
    Print(top + plan::RenderChecks(*plan));
    return err;
  }
  plan->Step("");
  for (const auto& line : ServerCommands(found)) plan->Note("says: " + line);
  Print(top + plan::Render(*plan) +
        "\n The plan could be made: run the same command without --dry-run to carry it out.\n");
  return {};
}

}  // namespace fenwarde::app
