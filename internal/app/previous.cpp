// The agent already on the host: named before the question, kept when it is
// a current OpenVox agent, upgraded in place when it is an older one;
// otherwise the install stops unless told to replace it, keeping its
// identity (--migrate) or enrolling afresh (--reenrol).
#include <fmt/format.h>

#include <cctype>

#include "internal/app/app.h"
#include "internal/app/steps.h"
#include "internal/core/file.h"
#include "internal/core/text.h"
#include "internal/interrupt/interrupt.h"
#include "internal/logger/logger.h"
#include "internal/pkgtool/pkgtool.h"
#include "internal/plan/plan.h"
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

// A version the package tools can be given on a command line: digits first,
// then digits, letters, ".", "+", "~", "_", "-" only.
bool versionWord(std::string_view v) {
  if (v.empty() || v.front() < '0' || v.front() > '9') return false;
  for (char c : v) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && std::string_view(".+~_-").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// An OpenVox agent older than the pinned one that the install upgrades in
// place, whose version can go on a package tool's command line.
bool upgradable(const agentinfo::Agent& a) { return a.UpgradeAvailable() && versionWord(a.upstream); }

// What the set-up line says an upgrade does with the agent found.
std::string upgradeText(const agentinfo::Agent& a) {
  std::string text = fmt::format("it is upgraded in place to {}", provisioner::agentVersion);
  if (a.Major() != agentinfo::MajorOf(provisioner::agentVersion)) {
    text += fmt::format(" (a major upgrade, from agent {})", a.Major());
  }
  if (a.enrolment.Enrolled()) return text + ", its certificate kept";
  if (a.enrolment.requestSHA256) return text + ", its certificate request kept";
  return text;
}

// An upgrade keeps the certname the agent's certificate (or its request
// waiting for the CA) is for; without either, the install's own certname
// is used, as in every install. A --certname that names another one is
// refused.
Error keepCertname(const agentinfo::Agent& a, config::Config& cfg) {
  const auto& e = a.enrolment;
  if (!e.Enrolled() && !e.requestSHA256) return {};
  const std::string what = e.Enrolled() ? "certificate" : "certificate request";
  if (!writable(e.certname) || e.certname.find('/') != std::string::npos) {
    return Error(fmt::format("the certname {} of the {} of {} cannot be kept (only printable ASCII characters "
                             "other than \"/\" and blanks): give --reenrol to enrol it afresh with another one. "
                             "Nothing was installed",
                             text::Quote(e.certname), what, a.Describe()));
  }
  if (!cfg.GivenCertname.empty() && cfg.GivenCertname != e.certname) {
    return Error(fmt::format("{} is upgraded in place, keeping the certname {} of its {}, and --certname names {}: "
                             "leave --certname out, or enrol as {} afresh with --reenrol. Nothing was installed",
                             a.Describe(), e.certname, what, cfg.GivenCertname, cfg.GivenCertname));
  }
  cfg.Certname = e.certname;
  return {};
}

// The configuration this install writes, as text: its writing recorded into
// a plan of its own, not carried out (nothing is run or sent). Empty when it
// cannot be written.
std::string configurationToWrite(const puppet::Service& service) {
  puppet::Service probe = service;
  probe.seams.plan = std::make_shared<plan::Plan>();
  probe.runner = std::make_shared<plan::Recorder>(*probe.seams.plan);
  probe.opensource = true;
  probe.webtee.reset();
  if (probe.ConfigureAgent()) return "";
  for (const auto& e : probe.seams.plan->Entries()) {
    if (e.kind == plan::Kind::File && e.text == service.seams.paths.puppetConf) return e.content;
  }
  return "";
}

// What detection finds on the host now, asking its package tool.
agentinfo::Agent agentNow(shell::Runner& runner, std::shared_ptr<const pkgtool::Tool> tool) {
  agentinfo::Options options;
  options.pinnedVersion = std::string(provisioner::agentVersion);
  options.tool = std::move(tool);
  return agentinfo::Detect(runner, options);
}

// The agent on the host after the package step: in the run's result and
// the install log.
void recordAgent(const agentinfo::Agent& now, const Previous& prev, bool installed) {
  const bool upgraded = installed && prev.upgrade && now.Installed() && now.product == agentinfo::Product::OpenVox &&
                        agentinfo::CompareVersions(now.upstream, provisioner::agentVersion) >= 0;
  result::Update([&](result::RunResult& r) {
    r.agentVersion = now.Installed() ? std::optional<std::string>(now.version) : std::nullopt;
    r.agentUpgraded = upgraded;
  });
  // For the install log only: the screen has the closing line, or the
  // error.
  if (!now.Installed()) {
    logger::Audit("no agent that can run is installed after the package step");
  } else if (upgraded) {
    logger::Audit("agent upgraded", {{"agent", now.Describe()}, {"version", now.version},
                                     {"from", prev.agent.version}});
  } else {
    logger::Audit("agent installed", {{"agent", now.Describe()}, {"version", now.version}});
  }
}

// After a failed upgrade, what the host has now: the old agent still whole,
// the new one in place with the old configuration, or neither.
std::string afterFailedUpgrade(const agentinfo::Agent& before, const agentinfo::Agent& now) {
  auto program = [](const agentinfo::Agent& a) { return a.program.empty() ? std::string("puppet") : a.program; };
  if (now.Installed() && now.package == before.package && now.version == before.version) {
    return fmt::format("the upgrade did not take place: {} is still installed and can run ({} agent -t), its "
                       "certificate and configuration as they were",
                       before.Describe(), program(before));
  }
  if (now.Installed() && now.product == agentinfo::Product::OpenVox &&
      agentinfo::CompareVersions(now.upstream, provisioner::agentVersion) >= 0) {
    return fmt::format("{} is installed, with the old configuration and certificate, and can run ({} agent -t); "
                       "run fenwarde-install again to finish",
                       now.Describe(), program(now));
  }
  return fmt::format("the package database shows {} now (before: {}): finish or undo what the package tool left "
                     "(its output says what), then run fenwarde-install again",
                     now.Installed() ? now.Describe() : "no agent that can run", before.Describe());
}

// The settings of the old configuration that the one this install writes
// leaves out: those it does not write, and those it writes with another
// value ("[agent] noop = false (written: true)").
std::vector<std::string> upgradeNotCarried(const puppet::Service& service, const agentinfo::PuppetConf& old) {
  std::vector<std::string> dropped = agentinfo::SettingsNotCarried(old);
  const agentinfo::PuppetConf written = agentinfo::ParsePuppetConf(configurationToWrite(service));
  // A section's value of a key as the agent reads it: the last line wins.
  auto value = [](const agentinfo::PuppetConf& conf, const agentinfo::Setting& of) {
    std::optional<std::string> v;
    for (const auto& s : conf.settings) {
      if (s.section == of.section && s.key == of.key) v = s.value;
    }
    return v;
  };
  std::vector<std::string> out;
  for (const auto& d : dropped) {
    std::optional<agentinfo::Setting> same;
    for (const auto& s : written.settings) {
      const std::string name = "[" + s.section + "] " + s.key;
      if (d == name || d.starts_with(name + " (")) same = s;
    }
    if (!same) {
      out.push_back(d);
    } else if (auto was = value(old, *same); was && *was != same->value) {
      out.push_back(fmt::format("[{}] {} = {} (written: {})", same->section, same->key, *was, same->value));
    }
  }
  return out;
}

}  // namespace

void upgradeConfigured(const puppet::Service& service, const Previous& prev,
                       const std::function<void(const std::string& text, bool warning)>& say) {
  const agentinfo::Agent& old = prev.agent;
  if (auto dropped = upgradeNotCarried(service, old.conf); !dropped.empty()) {
    std::string list;
    for (const auto& d : dropped) list += (list.empty() ? "" : ", ") + d;
    say(fmt::format("not carried from {} (the configuration is written as every install writes it): {}",
                    old.puppetConf, list),
        true);
  }
  // A major upgrade: what agent 7 already calls deprecated is marked in the
  // list; for the rest, its release notes.
  const int from = old.Major(), to = agentinfo::MajorOf(provisioner::agentVersion);
  if (from < to) {
    say(fmt::format("a major upgrade, from agent {} to {}: the settings agent {} itself calls deprecated are named as "
                    "such when they are not carried; what agent {} reads otherwise is in OpenVox {}'s release notes",
                    from, to, from, to, to),
        true);
  }
}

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
    p.kept = provisioner::KeptAgent(a.Package()).has_value();
    r.previousAgent = p;
    // Until the package step says otherwise.
    r.agentVersion = a.version;
  });
  logger::Info("agent found", {{"agent", a.Summary()}, {"version", a.version}, {"ssl_dir", a.sslDir}});
  if (a.PinnedOrNewer()) {
    if (cfg.Migrate) logger::Info("--migrate: the agent is OpenVox's already, nothing to migrate");
    // Without a server to keep, the operator's default server is refused
    // without a token, as when no agent is there.
    if (cfg.Migrate && !cfg.ServerGiven && !config::InstallToken()) {
      return Error("--migrate found no other agent on this host whose server it could keep: give --puppet-server");
    }
    return {};
  }

  // An older OpenVox is the same agent: its package is upgraded in place, and
  // its SSL directory (its own) and certificate stay as they are.
  // --reenrol enrols afresh all the same; --migrate upgrades it too, keeping
  // its server and environment as it keeps another agent's (below).
  if (upgradable(a)) {
    prev.upgrade = true;
    // Its SSL directory moved aside later, the certname the install's own.
    prev.afresh = cfg.Reenrol;
    if (cfg.Reenrol) return {};
    if (!cfg.Migrate) {
      if (Error e = keepCertname(a, cfg)) return e;
      result::Update([&](result::RunResult& r) { r.certname = cfg.Certname; });
      return {};
    }
  }

  const std::string describe = a.Describe();
  const std::string target = fmt::format("OpenVox agent {}", provisioner::agentVersion);
  if (a.product == agentinfo::Product::OpenVox && !a.opkg && !prev.upgrade && !cfg.Reenrol) {
    return Error(fmt::format("this host runs {}, whose version this installer cannot compare with the pinned {}: "
                             "upgrade or remove it with the host's package tool and run fenwarde-install again, or "
                             "replace it and enrol afresh with --reenrol. Nothing was installed",
                             describe, provisioner::agentVersion));
  }
  // Its certificate cannot be carried; --reenrol replaces it all the same.
  if (a.product == agentinfo::Product::Puppet && a.Major() <= 6 && !cfg.Reenrol) {
    return Error(fmt::format(
        "this host runs {}, which cannot be migrated to {}: upgrade it to Puppet 7 first (its SSL directory {} "
        "stays as it is), then run fenwarde-install again with --migrate; or enrol afresh with --reenrol. Nothing "
        "was installed",
        describe, target, a.sslDir));
  }
  if (!cfg.Migrate && !cfg.Reenrol && a.product != agentinfo::Product::OpenVox) {
    return Error(fmt::format(
        "this host runs {}. {} Installing {} beside it would leave two agents, and the new one could not use the "
        "certificate the server holds for this host. Nothing was installed. Run fenwarde-install again with "
        "--migrate to replace it with {} keeping its certificate, certname, server and environment, or with "
        "--reenrol to replace it and enrol afresh with a new certificate",
        describe, enrolmentText(a), target, target));
  }
  // On Turris OS the agent is a gem: the package tool cannot swap another
  // agent out for it.
  if ((a.gem || a.opkg) && !prev.upgrade) {
    return Error(fmt::format("this host runs {}: replacing it is not supported on Turris OS; uninstall it ({} {}) "
                             "and run fenwarde-install again. Nothing was installed",
                             describe, a.gem ? "gem uninstall" : "opkg remove", puppet::ShellWord(a.package)));
  }
  prev.replace = !prev.upgrade;
  if (!cfg.Migrate) return {};

  prev.migrate = !prev.upgrade;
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
  if (prev.upgrade && prev.afresh) {
    return {fmt::format("this host runs {}: it is upgraded in place to {}, and enrols afresh (--reenrol)", a.Summary(),
                        provisioner::agentVersion)};
  }
  if (prev.upgrade) return {"this host runs " + a.Summary() + ": " + upgradeText(a)};
  std::vector<std::string> out{"this host runs " + a.Summary()};
  if (prev.migrate) {
    out.push_back(fmt::format("--migrate: it is replaced by OpenVox agent {}, keeping its certificate (copied from "
                              "{}), certname, server and environment",
                              provisioner::agentVersion, a.sslDir));
  } else if (prev.replace) {
    out.push_back(fmt::format("--reenrol: it is replaced by OpenVox agent {}, which enrols afresh",
                              provisioner::agentVersion));
  } else if (provisioner::KeptAgent(a.Package())) {
    out.push_back("the agent is kept as it is");
  } else if (a.PinnedOrNewer()) {
    out.push_back(fmt::format("its package {} is {} (dpkg): the install installs it whole again", a.package,
                              a.packageState));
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
  const bool upgrade = prev.upgrade;
  if (upgrade) {
    const std::string what =
        prev.afresh ? fmt::format("{} is upgraded in place to {}, and enrols afresh (--reenrol)", a.Describe(),
                                  provisioner::agentVersion)
                    : fmt::format("{} is upgraded in place to {}: its SSL directory and certificate stay as they are",
                                  a.Describe(), provisioner::agentVersion);
    if (service.seams.plan) {
      service.seams.plan->Note(what);
    } else {
      logger::Info(what, {{"package", a.package}, {"version", a.version}});
    }
    // The old configuration, when the new one leaves settings of it out:
    // a copy first, before the package step can touch it.
    if (a.puppetConf == service.seams.paths.puppetConf && !upgradeNotCarried(service, a.conf).empty()) {
      auto kept = service.KeepPreviousConfiguration("upgraded");
      if (!kept) return kept.error();
      if (!kept->empty() && !service.seams.plan) {
        tell(service, fmt::format("the previous {} is kept in {} (mode 0600)", a.puppetConf, *kept), false);
      }
    }
  }
  prov.onNote = [&service](const std::string& text) { tell(service, text, false); };
  Error err = prov.ProvisionPuppet();
  if (!service.seams.plan && (upgrade || !err)) {
    const agentinfo::Agent now = agentNow(*service.runner, prov.Tool());
    recordAgent(now, prev, !err);
    if (err && upgrade) return Error(err.Message() + "; " + afterFailedUpgrade(a, now), err);
  }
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
