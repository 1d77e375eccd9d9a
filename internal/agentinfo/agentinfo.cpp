/*
 * Finds the installed agent and works out its state from the package database and the files on
 * disk. Detect picks a package tool by HostIdentity, ranks the packages it reports and returns the
 * first whose program is present, as filled in by Inspect. Inspect goes in a fixed order, each
 * step resting on the one before: layout, configuration directory, puppet.conf, SSL directory,
 * certname, fingerprints. Describe and Summary turn the resulting Agent into text.
 */
#include "internal/agentinfo/agentinfo.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include <fmt/format.h>

#include "internal/certs/cabundle.h"
#include "internal/certs/certs.h"
#include "internal/certs/fingerprint.h"
#include "internal/core/dryrun.h"
#include "internal/core/env.h"
#include "internal/core/file.h"
#include "internal/logger/logger.h"
#include "internal/system/dotenv.h"

namespace fenwarde::agentinfo {

std::string Agent::Describe() const {
  if (product == Product::None) return "no agent";
  return fmt::format("{} agent {} ({} {}, the {} layout)", ProductName(product), upstream,
                     gem ? "gem" : "package", package,
                     layout == Layout::Distribution ? "distribution's" : "all-in-one");
}

// Extends Describe with the enrolment. The port is named only when it is not 8140: port 8141 on
// "puppet" reads "puppet:8141". A pending request is mentioned only when Enrolled() is false.
std::string Agent::Summary() const {
  std::string text = Describe();
  if (product == Product::None) return text;
  std::string server = enrolment.server;
  if (enrolment.port != 8140) server += fmt::format(":{}", enrolment.port);
  if (enrolment.Enrolled()) return text + fmt::format(", enrolled as {} with {}", enrolment.certname, server);
  if (enrolment.requestSHA256) {
    return text + fmt::format(", its certificate request for {} waiting for {}'s signature", enrolment.certname,
                              server);
  }
  return text + ", not enrolled";
}

namespace {

std::string lower(std::string s) {
  // std::tolower is undefined for negative values, hence the unsigned char parameter.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The names of the private keys in the directory, sorted.
std::vector<std::string> keyNames(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code, a directory that is missing or can't be opened yields an empty list
  // instead of an exception.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::string n = e.path().filename().string();
    // "web1.pem" gives "web1"; a file named just ".pem" is skipped, as its name would be empty.
    if (n.size() > 4 && n.ends_with(".pem")) names.push_back(n.substr(0, n.size() - 4));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// An unreadable file and one whose content gives no fingerprint both return nullopt, so callers
// can't tell them apart.
std::optional<std::string> fileFingerprint(const std::string& path, bool request) {
  auto pem = ReadFile(path);
  if (!pem) return std::nullopt;
  auto fp = request ? certs::RequestFingerprint(*pem) : certs::CertificateFingerprint(*pem);
  if (!fp) return std::nullopt;
  return *fp;
}

}  // namespace

// Builds the Agent for one package without running a command: everything comes from the package
// record, the options, the host name and files. Missing files are no error; they leave their
// fields unset or lead to a default path.
Agent Inspect(const InstalledPackage& package, bool gem, const Options& options) {
  const Paths& paths = options.paths;
  Agent a;
  a.package = package.name;
  a.version = package.version;
  a.upstream = package.upstream;
  a.packageState = package.state;
  a.gem = gem;
  a.product = package.name.starts_with("openvox") ? Product::OpenVox : Product::Puppet;
  // Only OpenVox is compared with the pinned version; for Puppet, againstPinned keeps its initial
  // value.
  if (a.product == Product::OpenVox && !options.pinnedVersion.empty()) {
    a.againstPinned = CompareVersions(a.upstream, options.pinnedVersion);
  }
  // The name "puppet-agent" alone doesn't settle the layout, so the all-in-one program's presence
  // on disk decides. A gem and "openvox-agent" count as all-in-one without that check.
  bool aio = gem || package.name == "openvox-agent" ||
             (package.name == "puppet-agent" && IsRegularFile(paths.aioProgram));
  a.layout = aio ? Layout::AllInOne : Layout::Distribution;
  if (gem) {
    a.programPresent = true;  // the gem is its program
  } else {
    a.program = aio ? paths.aioProgram : paths.distProgram;
    a.programPresent = IsRegularFile(a.program);
  }
  a.confDir = aio ? paths.aioConfDir : paths.distConfDir;
  // A distribution's package that keeps the upstream directories
  // (/etc/puppetlabs/puppet) rather than /etc/puppet: where they are.
  bool upstreamDirs = !aio && !IsRegularFile(paths.distConfDir + "/puppet.conf") &&
                      IsRegularFile(paths.aioConfDir + "/puppet.conf");
  // Only the directories switch: layout and program stay the distribution's. puppet.conf in the
  // distribution's own directory takes precedence when both exist.
  if (upstreamDirs) a.confDir = paths.aioConfDir;
  a.puppetConf = a.confDir + "/puppet.conf";
  // If the file can't be read, a.conf stays as constructed and the lookups below work on that.
  if (auto text = ReadFile(a.puppetConf)) a.conf = ParsePuppetConf(*text);

  // The SSL directory: puppet.conf's, else the layout's default.
  if (auto ssldir = a.conf.Agent("ssldir"); ssldir && !ssldir->empty()) {
    // The two settings an ssldir is usually written with, as the agent
    // expands them.
    auto expand = [&](std::string dir) {
      // "$confdir" is 8 characters long: with confDir "/etc/puppet", "$confdir/ssl" becomes
      // "/etc/puppet/ssl".
      if (dir.starts_with("$confdir")) return a.confDir + dir.substr(8);
      if (dir.starts_with("$vardir")) {
        std::string vardir = a.conf.Agent("vardir").value_or("");
        if (vardir.starts_with("$confdir")) vardir = a.confDir + vardir.substr(8);
        // A vardir that is unset, or still begins with a variable after the $confdir step, can't
        // be resolved here, so the layout's default stands in.
        if (vardir.empty() || vardir.starts_with("$")) {
          vardir = aio || upstreamDirs ? paths.aioVarDir : paths.distVarDir;
        }
        return vardir + dir.substr(7);
      }
      // Other values pass unchanged, including those with variables other than these two.
      return dir;
    };
    a.sslDir = expand(*ssldir);
  } else if (aio || upstreamDirs) {
    a.sslDir = paths.aioSSLDir;
  } else {
    a.sslDir = paths.distSSLDir;
    // Falls back to "ssl" under the configuration directory only if the default is absent and that
    // one exists.
    if (!IsDirectory(a.sslDir) && IsDirectory(a.confDir + "/ssl")) a.sslDir = a.confDir + "/ssl";
  }

  Enrolment& e = a.enrolment;
  Server server = AgentServer(a.conf);
  e.server = server.host;
  e.port = server.port;
  e.environment = a.conf.Agent("environment").value_or("");
  if (auto c = a.conf.Agent("certname"); c && !c->empty()) {
    e.certname = *c;
  } else {
    // Without a certname in puppet.conf, the private keys hint at the one in use. A key matching
    // the host name wins, then a lone key, then the host name itself. If the host is now
    // "new.example" and the only key is "old.example", the result is "old.example"; with two keys
    // and no match it is "new.example".
    std::string fqdn = lower(options.fqdn ? options.fqdn() : certs::getHostnameFQDN());
    auto keys = keyNames(a.sslDir + "/private_keys");
    if (!fqdn.empty() && std::find(keys.begin(), keys.end(), fqdn) != keys.end()) {
      e.certname = fqdn;
    } else if (keys.size() == 1) {
      e.certname = keys.front();
    } else {
      e.certname = fqdn;
    }
  }
  // The certname becomes a file name below, so an empty one or one with a slash gets no
  // fingerprints.
  if (!e.certname.empty() && e.certname.find('/') == std::string::npos) {
    e.certificateSHA256 = fileFingerprint(a.sslDir + "/certs/" + e.certname + ".pem", false);
    // The request is looked up only when no certificate could be read, so at most one of the two
    // fingerprints is set.
    if (!e.certificateSHA256) {
      e.requestSHA256 = fileFingerprint(a.sslDir + "/certificate_requests/" + e.certname + ".pem", true);
    }
  }
  if (auto pem = ReadFile(a.sslDir + "/certs/ca.pem")) {
    if (auto ca = certs::ParseCABundle(*pem)) e.caSHA256 = ca->Fingerprint();
  }
  return a;
}

// Environment variables take precedence over the os-release file, field by field. If the file
// can't be read or parsed, the identity rests on the environment alone.
pkgtool::Identity HostIdentity(const std::string& osRelease) {
  pkgtool::Identity id = pkgtool::EnvironmentIdentity();
  std::vector<std::pair<std::string, std::string>> file;
  if (auto text = ReadFile(osRelease)) {
    if (auto pairs = system::ParseDotEnv(*text)) file = std::move(*pairs);
  }
  auto fromFile = [&](std::string_view name, std::string& into) {
    if (env::Lookup(name)) return;
    for (const auto& [k, v] : file) {
      // No break: when a key is repeated in the file, its last value wins.
      if (k == name) into = v;
    }
  };
  fromFile("ID", id.id);
  fromFile("ID_LIKE", id.idLike);
  fromFile("VERSION_ID", id.versionID);
  if (!env::Lookup("UBUNTU_CODENAME")) {
    for (const auto& [k, v] : file) {
      if (k == "UBUNTU_CODENAME") id.ubuntuCodename = v;
    }
  }
  return id;
}

// An Agent as default-constructed means none was found: no package tool for this host, no matching
// package, or no package with its program present.
Agent Detect(shell::Runner& runner, const Options& options) {
  // A tool set by the caller skips the choice by host identity.
  std::shared_ptr<const pkgtool::Tool> tool = options.tool;
  if (!tool) tool = pkgtool::Choose(HostIdentity(options.paths.osRelease));
  if (!tool) return {};
  // The queries only read: a dry run lets them run.
  dryrun::QueryScope query;
  pkgtool::Found found = tool->Query([&](std::string_view line) {
    shell::Result r = runner.Capture(line);
    // Not installed: an exit status of its own (dpkg-query 1, rpm the
    // number missing); the answer is in the output all the same.
    if (r.Err && r.ExitCode == 0) {
      logger::Debug("could not query the package database", {{"command", line}, {"error", r.Err}});
    }
    // Output, exit code and error all go back to the tool, which does the interpreting; the log
    // above is only a trace.
    return pkgtool::Answer{r.Output, static_cast<int>(r.ExitCode), r.Err};
  });
  if (found.packages.empty()) return {};
  const bool gems = found.source == pkgtool::Source::Gem;
  // The winner by the order of the names looked for.
  auto rank = [&](const InstalledPackage& p) {
    if (gems) return p.name == "openvox" ? 0 : 1;
    for (std::size_t i = 0; i < std::size(pkgtool::kAgentPackages); ++i) {
      if (p.name == pkgtool::kAgentPackages[i]) return static_cast<int>(i);
    }
    return 99;
  };
  // The sort is stable, so packages of equal rank keep the order in which the tool reported them.
  std::stable_sort(found.packages.begin(), found.packages.end(),
                   [&](const auto& x, const auto& y) { return rank(x) < rank(y); });
  for (const auto& p : found.packages) {
    Agent a = Inspect(p, gems, options);
    a.opkg = found.source == pkgtool::Source::Opkg;
    // The best-ranked package can lose here: if its program file is gone, the next one is
    // inspected. Gems always pass, as Inspect marks their program present.
    if (a.programPresent) return a;
    logger::Debug("an agent package without its program is not counted",
                  {{"package", p.name}, {"version", p.version}, {"program", a.program}});
  }
  return {};
}

}  // namespace fenwarde::agentinfo
