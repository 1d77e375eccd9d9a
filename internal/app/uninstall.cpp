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

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Removes one of the installer's files, or records it in the plan.
Error removeFile(const puppet::Service& service, const std::string& path) {
  if (service.seams.plan) {
    service.seams.plan->Remove(path);
    return {};
  }
  if (dryrun::Active()) return dryrun::Refusal("remove " + path);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return PathError("remove", path, errno);
  logger::Info("removed", {{"path", path}});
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
  std::error_code ec;
  std::filesystem::remove_all(ssl, ec);
  if (ec) return Error("could not delete " + ssl + ": " + ec.message());
  logger::Info("the agent's SSL directory deleted", {{"path", ssl}});
  return {};
}

// The agent detection, reading the agent's files where the service finds
// them.
agentinfo::Agent detectAgent(const puppet::Paths& paths) {
  agentinfo::Options options;
  options.pinnedVersion = std::string(provisioner::agentVersion);
  options.paths.aioConfDir = paths.puppetConf.substr(0, paths.puppetConf.find_last_of('/'));
  options.paths.aioSSLDir = paths.sslDir;
  return status::DetectAgent(*shell::DefaultRunner(), options);
}

// What the person is told (and the install log records).
void say(const std::string& text) {
  Print(fmt::format(" {}  {}\n", "⚙️", White(text)));
  logger::Audit(text, {{"finding", "note"}});
}

std::string fileList(const Installation& found) {
  std::string list;
  for (const auto& f : found.files) list += (list.empty() ? "" : ", ") + f;
  return list;
}

// The host's identity and the search path, as the install loads them; root
// only.
Error prepareHost() {
  if (Error e = system::LoadOSReleaseEnv()) return e;
  if (Error e = system::RequireRootUser()) return e;
  return env::Set("PATH", system::kSystemPath);
}

Error refuseForeign(const Installation& found) {
  return Error(fmt::format("this host runs {}, which fenwarde-install does not install: uninstall leaves it alone, "
                           "and nothing was changed",
                           found.agent.Describe()),
               ErrNotOurAgent);
}

}  // namespace

const Error ErrNotOurAgent("an agent fenwarde-install does not install");

std::vector<std::string> UninstallStepNames() { return {kStepStop, kStepRemove, kStepFiles}; }

Installation FindInstallation(const agentinfo::Agent& agent, const puppet::Paths& paths, const std::string& marker) {
  Installation f;
  f.agent = agent;
  if (agent.Installed()) {
    if (agent.product == agentinfo::Product::OpenVox) {
      f.package = agent.package;
      f.gem = agent.gem;
    } else {
      f.foreignAgent = true;
    }
  }
  for (const std::string& p : {paths.puppetConf, paths.csrAttributes, paths.factFile, marker}) {
    if (exists(p)) f.files.push_back(p);
  }
  f.sslDir = exists(paths.sslDir);
  const agentinfo::Enrolment& e = agent.enrolment;
  f.enrolled = e.certificateSHA256.has_value() || e.requestSHA256.has_value();
  const bool conf = exists(paths.puppetConf);
  const bool serverSet = agent.conf.Agent("server").has_value() || agent.conf.Agent("server_list").has_value();
  if ((conf || f.enrolled) && !e.certname.empty()) f.certname = e.certname;
  if (conf && serverSet) {
    f.server = e.server;
    f.port = e.port;
    f.caServer = agent.conf.Agent("ca_server").value_or("");
  }
  if (conf) {
    if (exists(marker)) {
      f.mode = serverSet ? "opensource" : "masterless";
    } else if (serverSet) {
      f.mode = "managed";
    }
  }
  return f;
}

Result<std::string> PackageRemovalCommand(std::string_view id, const std::string& package, bool gem) {
  std::string name = puppet::ShellWord(package);
  if (gem) return "gem uninstall -a -x " + name;
  if (id == "debian" || id == "ubuntu") return "apt remove -y " + name;
  if (id == "ol" || id == "rhel" || id == "rocky" || id == "centos") return "yum remove -y " + name;
  // The install put it there with rpm itself.
  if (id == "sles") return "rpm -e " + name;
  if (id == "turrisos") return "opkg remove " + name;
  return Fail(Error(fmt::format("no package tool is known for this host's distribution ({}): nothing was changed",
                                id.empty() ? "no ID in /etc/os-release" : std::string(id))));
}

Error RemoveInstallation(const Installation& found, const puppet::Service& service,
                         const provisioner::Provisioner& prov, bool purge, const StepRunner& step,
                         std::string& movedAside) {
  const bool turris = env::Get("ID") == "turrisos";
  // The package's tool known before anything changes: a host whose tool is
  // unknown keeps its agent running.
  std::string removal;
  if (!found.package.empty()) {
    auto command = PackageRemovalCommand(env::Get("ID"), found.package, found.gem);
    if (!command) return command.error();
    removal = *command;
  }
  // Its service first, while the agent's own command is there to stop it.
  if (Error e = step(kStepStop, !found.agent.Installed() || turris || found.gem, [&] {
        return service.RunLogged("puppet resource service puppet ensure=stopped enable=false");
      })) {
    return e;
  }
  if (Error e = step(kStepRemove, found.package.empty(), [&]() -> Error {
        if (Error err = prov.runPackageCommand(removal)) {
          return Error("failed to remove the agent's package: " + err.Message(), err);
        }
        return {};
      })) {
    return e;
  }
  return step(kStepFiles, !found.sslDir && found.files.empty(), [&]() -> Error {
    if (found.sslDir) {
      if (purge) {
        if (Error e = deleteSSLDir(service)) return e;
      } else {
        auto moved = service.MoveSSLDirAside("removed");
        if (!moved) return moved.error();
        movedAside = *moved;
        if (!service.seams.plan) {
          logger::Info("the agent's SSL directory moved aside", {{"from", service.seams.paths.sslDir}, {"to", movedAside}});
        }
      }
    }
    for (const std::string& f : found.files) {
      if (Error e = interrupt::Err()) return e;
      if (Error e = removeFile(service, f)) return e;
    }
    return Error();
  });
}

std::vector<std::string> ServerCommands(const Installation& found) {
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
  if (Error stopping = interrupt::Err()) return stopping;
  if (skip) return {};
  return RunStep(caption, work);
}

void recordFound(const Installation& found) {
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
  if (!found.files.empty()) out += fmt::format(" {}  {} {}\n", "⚙️", White("Removed:"), Yellow(fileList(found)));
  return out;
}

const char* kNothing = "Nothing to uninstall: no OpenVox agent, no agent configuration and no SSL directory on this host";

}  // namespace

Error Uninstall(const UninstallOptions& o) {
  if (Error e = prepareHost()) return e;
  config::Config cfg;
  cfg.Opensource = true;
  auto runner = shell::DefaultRunner();
  auto service = std::make_shared<puppet::Service>(puppet::NewService(nullptr, runner, cfg));
  provisioner::Provisioner prov{nullptr, service};
  prov.seams.lockWaitLimit = provisioner::LockWaitLimit(prov.seams.lockWaitLimit);
  prov.onLockWait = [](const std::string& note) { progress::SetStepNote(note); };

  Installation found = FindInstallation(detectAgent(service->seams.paths), service->seams.paths,
                                        std::string(config::kOpensourceMarkerPath));
  recordFound(found);
  if (found.foreignAgent) return refuseForeign(found);
  if (found.Nothing()) {
    say(kNothing);
    result::SetFlowOutcome(result::kAbsent);
    return {};
  }
  std::string name = found.certname.empty() ? std::string("this host") : found.certname;
  Print(fmt::format(" {}  {} {}\n", "⚙️", White("Uninstalling Openvox from"), Yellow(name)));
  Print(whatGoes(found, o.purge));
  if (!o.assumeYes && !shouldContinueAfterConfirmation()) {
    if (Error stopping = interrupt::Err()) return stopping;
    result::SetFlowOutcome(result::kDeclined);
    return {};
  }
  if (Error stopping = interrupt::Err()) return stopping;

  // From here on the records appear above the steps' spinner lines.
  logger::InitLogger(progress::InitProgressBar(), o.debug);
  std::string movedAside;
  if (Error e = RemoveInstallation(found, *service, prov, o.purge, runStep, movedAside)) return e;
  if (!movedAside.empty()) {
    say("the agent's SSL directory is kept in " + movedAside +
        " (mode 0700): it holds the host's private key; delete it once it is no longer needed");
  }
  for (const auto& line : ServerCommands(found)) say(line);
  if (Error stopping = interrupt::Err()) return stopping;
  result::SetFlowOutcome(result::kRemoved);
  Print(fmt::format("{} {} {}\n", "\n ", "🎉", Green("Uninstalled!")));
  return {};
}

Error PlanUninstall(const UninstallOptions& o) {
  Error hostErr = prepareHost();
  auto plan = std::make_shared<plan::Plan>();
  auto recorder = std::make_shared<plan::Recorder>(*plan);
  config::Config cfg;
  cfg.Opensource = true;
  puppet::Seams seams;
  seams.plan = plan;
  auto service = std::make_shared<puppet::Service>(puppet::NewServiceWith(nullptr, recorder, cfg, std::nullopt, seams));
  provisioner::Provisioner prov{nullptr, service};
  prov.seams.lockWaitLimit = provisioner::LockWaitLimit(prov.seams.lockWaitLimit);
  // A package command shows the lock that would hold it up now.
  plan->commandNote = [&](std::string_view line) -> std::string {
    std::string tool = pkglock::ToolOf(line);
    if (!pkglock::ToolHasLocks(tool)) return "";
    auto holder = pkglock::FindHolder(tool);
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
  Installation found = FindInstallation(detectAgent(service->seams.paths), service->seams.paths,
                                        std::string(config::kOpensourceMarkerPath));
  recordFound(found);
  plan->AddCheck(!found.foreignAgent, "agent: " + (found.agent.Installed() ? found.agent.Describe()
                                                                            : std::string("no agent installed")));
  if (found.foreignAgent) {
    Error e = refuseForeign(found);
    Print(top + plan::RenderChecks(*plan));
    return e;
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
  std::string movedAside;
  Error err = RemoveInstallation(found, *service, prov, o.purge,
                                 [&](const std::string& caption, bool skip, const std::function<Error()>& work) {
                                   plan->Step(caption);
                                   if (skip) {
                                     plan->Note("nothing to do");
                                     return Error();
                                   }
                                   return work();
                                 },
                                 movedAside);
  if (err) {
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
