// The agent already on the host: named before the question, kept when it is
// a current OpenVox agent, otherwise the install stops unless told to
// replace it, keeping its identity (--migrate) or enrolling afresh
// (--reenrol).
#include <fmt/format.h>

#include "internal/app/app.h"
#include "internal/app/steps.h"
#include "internal/core/file.h"
#include "internal/core/text.h"
#include "internal/interrupt/interrupt.h"
#include "internal/logger/logger.h"
#include "internal/pkgtool/pkgtool.h"
#include "internal/provisioner/provisioner.h"
#include "internal/puppet/puppet.h"
#include "internal/puppet/network.h"
#include "internal/puppet/serverurl.h"
#include "internal/puppet/shellword.h"
#include "internal/result/result.h"

namespace fenwarde::app {
namespace {

// A value from the old agent's files that the install would write into
// puppet.conf, a URL or a command line: printable ASCII only, no blanks.
bool writable(std::string_view v) {
  if (v.empty()) return false;
  for (char c : v) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u > 0x7e) return false;
  }
  return true;
}

std::string enrolmentText(const agentinfo::Agent& a) {
  const auto& e = a.enrolment;
  if (e.Enrolled()) {
    return fmt::format("It is enrolled as {} with {} (certificate SHA-256 {}).", e.certname, e.server,
                       *e.certificateSHA256);
  }
  if (e.requestSHA256) {
    return fmt::format("Its certificate request for {} waits for {}'s signature (SHA-256 {}).", e.certname, e.server,
                       *e.requestSHA256);
  }
  return "It is not enrolled.";
}

}  // namespace

Error examineAgent(shell::Runner& runner, config::Config& cfg, std::string& environment, Previous& prev,
                   std::shared_ptr<const pkgtool::Tool> tool) {
  agentinfo::Options options;
  options.pinnedVersion = std::string(provisioner::agentVersion);
  options.tool = std::move(tool);
  prev = Previous{};
  prev.agent = agentinfo::Detect(runner, options);
  const agentinfo::Agent& a = prev.agent;
  if (!a.Installed()) {
    if (cfg.Migrate) logger::Info("--migrate: no other agent on this host, nothing to migrate");
    if (cfg.Migrate && !cfg.ServerGiven && !config::InstallToken()) {
      return Error("--migrate found no agent on this host whose server it could keep: give --puppet-server");
    }
    return {};
  }
  result::Update([&](result::RunResult& r) {
    result::PreviousAgent p{a.package, a.version, std::string(agentinfo::LayoutName(a.layout)), std::nullopt,
                            a.enrolment.certificateSHA256};
    if (!a.enrolment.certname.empty()) p.certname = a.enrolment.certname;
    p.kept = a.pinnedOrNewer && a.Whole();
    r.previousAgent = p;
  });
  logger::Info("agent found", {{"agent", a.Summary()}, {"version", a.version}, {"ssl_dir", a.sslDir}});
  if (a.pinnedOrNewer) {
    if (cfg.Migrate) logger::Info("--migrate: the agent is OpenVox's already, nothing to migrate");
    // Without a server to keep, the operator's default server is refused
    // without a token, as when no agent is there.
    if (cfg.Migrate && !cfg.ServerGiven && !config::InstallToken()) {
      return Error("--migrate found no other agent on this host whose server it could keep: give --puppet-server");
    }
    return {};
  }

  const std::string describe = a.Describe();
  const std::string target = fmt::format("OpenVox agent {}", provisioner::agentVersion);
  // Its certificate cannot be carried; --reenrol replaces it all the same.
  if (a.product == agentinfo::Product::Puppet && a.Major() <= 6 && !cfg.Reenrol) {
    return Error(fmt::format(
        "this host runs {}, which cannot be migrated to {}: upgrade it to Puppet 7 first (its SSL directory {} "
        "stays as it is), then run fenwarde-install again with --migrate; or enrol afresh with --reenrol. Nothing "
        "was installed",
        describe, target, a.sslDir));
  }
  if (!cfg.Migrate && !cfg.Reenrol) {
    return Error(fmt::format(
        "this host runs {}. {} Installing {} beside it would leave two agents, and the new one could not use the "
        "certificate the server holds for this host. Nothing was installed. Run fenwarde-install again with "
        "--migrate to replace it with {} keeping its certificate, certname, server and environment, or with "
        "--reenrol to replace it and enrol afresh with a new certificate",
        describe, enrolmentText(a), target, target));
  }
  // On Turris OS the agent is a gem: the package tool cannot swap another
  // agent out for it.
  if (a.gem || a.opkg) {
    return Error(fmt::format("this host runs {}: replacing it is not supported on Turris OS; uninstall it ({} {}) "
                             "and run fenwarde-install again. Nothing was installed",
                             describe, a.gem ? "gem uninstall" : "opkg remove", puppet::ShellWord(a.package)));
  }
  prev.replace = true;
  if (!cfg.Migrate) return {};

  prev.migrate = true;
  const auto& e = a.enrolment;
  if (!writable(e.certname) || e.certname.find('/') != std::string::npos) {
    return Error(fmt::format("--migrate: the certname {} of {} cannot be kept (only printable ASCII characters "
                             "other than \"/\" and blanks). Nothing was installed",
                             text::Quote(e.certname), describe));
  }
  if (!cfg.GivenCertname.empty() && cfg.GivenCertname != e.certname) {
    return Error(fmt::format("--migrate keeps the certname {} of {}, and --certname names {}: leave --certname out, "
                             "or enrol as {} afresh with --reenrol. Nothing was installed",
                             e.certname, describe, cfg.GivenCertname, cfg.GivenCertname));
  }
  cfg.Certname = e.certname;
  // The files to carry into the new agent's SSL directory are read now,
  // while nothing has changed: a link or an unreadable file stops here.
  if (a.sslDir != agentinfo::Paths{}.aioSSLDir) {
    if (Error bad = puppet::CarryRefusal(a.sslDir, e.certname)) {
      return Error(fmt::format("--migrate: the SSL directory {} of {} cannot be carried ({}). Nothing was installed",
                               a.sslDir, describe, bad.Message()));
    }
  }
  // The rest of where the old agent went: its server list, its CA server
  // and its proxy, each unless the command line gives its own, checked as
  // the command line's are.
  const puppet::Network old = puppet::ConfiguredNetwork(a.conf);
  puppet::NetworkOptions keep;
  keep.agentProxySource = "the proxy of " + a.puppetConf;
  if (!cfg.ServerGiven && old.serverList) {
    std::string list;
    for (const auto& s : old.servers) list += (list.empty() ? "" : ",") + puppet::HostPortText(s);
    keep.serverList = list;
  }
  if (cfg.CAServer.empty() && !old.caServer.host.empty()) keep.caServer = puppet::HostPortText(old.caServer);
  if (cfg.AgentProxy.empty() && !old.proxy.host.empty()) keep.agentProxy = old.ProxyURL();
  if (Error bad = puppet::ApplyNetworkOptions(keep, false, cfg)) {
    return Error(fmt::format("--migrate: the network settings of {} cannot be kept ({}): give --server-list, "
                             "--ca-server or --agent-proxy. Nothing was installed",
                             describe, bad.Message()));
  }
  if (!cfg.ServerGiven) {
    if (!writable(e.server)) {
      return Error(fmt::format("--migrate: the server {} of {} cannot be kept: give --puppet-server. Nothing was "
                               "installed",
                               text::Quote(e.server), describe));
    }
    // The port always: the agent's default (8140) is not the installer's.
    cfg.OpenvoxServer = fmt::format("{}:{}", e.server, e.port);
  }
  if (!cfg.EnvironmentGiven) {
    // The agent's own default when its configuration names none.
    environment = e.environment.empty() ? "production" : e.environment;
    if (Error bad = puppet::ValidateEnvironment(environment)) {
      return Error(fmt::format("--migrate: the environment of {} cannot be kept ({}): give -E. Nothing was "
                               "installed",
                               describe, bad.Message()));
    }
  }
  // An environment the old configuration names stays in the new one, so
  // that the agent's later runs go where the old agent's went (-E's when
  // it is given); without one, none is written, as in every install.
  if (!e.environment.empty()) cfg.ConfEnvironment = environment;
  RecordNetwork(cfg);
  result::Update([&](result::RunResult& r) {
    r.certname = cfg.Certname;
    r.environmentRequested = environment;
  });
  return {};
}

std::vector<std::string> agentLines(const Previous& prev) {
  const agentinfo::Agent& a = prev.agent;
  if (!a.Installed()) return {};
  std::vector<std::string> out{"this host runs " + a.Summary()};
  if (prev.migrate) {
    out.push_back(fmt::format("--migrate: it is replaced by OpenVox agent {}, keeping its certificate (copied from "
                              "{}), certname, server and environment",
                              provisioner::agentVersion, a.sslDir));
  } else if (prev.replace) {
    out.push_back(fmt::format("--reenrol: it is replaced by OpenVox agent {}, which enrols afresh",
                              provisioner::agentVersion));
  } else if (a.pinnedOrNewer && !a.Whole()) {
    out.push_back(fmt::format("its package {} is {} (dpkg): the install installs it whole again", a.package,
                              a.packageState));
  } else if (a.pinnedOrNewer) {
    out.push_back("the agent is kept as it is");
  }
  return out;
}

Error replaceAgent(const puppet::Service& service, provisioner::Provisioner prov, const Previous& prev) {
  const agentinfo::Agent& a = prev.agent;
  if (a.Installed()) prov.installed = a.Package();
  // An OpenVox at the pinned version, or a newer one (the pinned package
  // over it would be a downgrade, which the package tools refuse, or a
  // second version beside it), is kept as it is: no download, no command.
  if (auto kept = prov.Kept()) {
    if (service.seams.plan) {
      service.seams.plan->Note("says: " + *kept);
    } else {
      tell(service, *kept, false);
    }
    return {};
  }
  // The old configuration where the new one goes: a copy first, before
  // anything changes (the package swap may take the file over).
  if (prev.migrate && a.puppetConf == service.seams.paths.puppetConf) {
    auto kept = service.KeepPreviousConfiguration();
    if (!kept) return kept.error();
    if (!kept->empty() && !service.seams.plan) {
      tell(service, fmt::format("the previous agent's {} is kept in {} (mode 0600)", a.puppetConf, *kept), false);
    }
  }
  if (prev.replace) {
    if (Error e = service.StopPreviousAgent(prev.agent.program)) return e;
    if (Error e = interrupt::Err()) return e;
    prov.replace = true;
  }
  Error err = prov.ProvisionPuppet();
  if (err && prev.replace) {
    // Before the swap the old agent is whole; only its service is stopped.
    return Error(err.Message() + fmt::format("; {} is still installed and can run ({} agent -t), its service was "
                                             "stopped: {} resource service puppet ensure=running enable=true starts "
                                             "it again",
                                             prev.agent.Describe(), prev.agent.program, prev.agent.program),
                 err);
  }
  return err;
}

}  // namespace fenwarde::app
