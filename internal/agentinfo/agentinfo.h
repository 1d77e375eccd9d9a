// The agent already installed on the host, as far as the installer needs to
// know it before it changes anything: which product and package (from the
// host's package database), where its files are, and how it is enrolled.
// The install decides from it whether to keep the agent, stop, or migrate
// it; the status verb reports it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"
#include "internal/pkgtool/pkgtool.h"
#include "internal/shell/shell.h"

namespace fenwarde::agentinfo {

enum class Product { None, OpenVox, Puppet };
// "OpenVox", "Puppet", "" for None.
std::string_view ProductName(Product p);

// Where an agent keeps its files.
//   AllInOne: the agent's own tree: /opt/puppetlabs (program and state),
//     /etc/puppetlabs/puppet (configuration), /etc/puppetlabs/puppet/ssl.
//     OpenVox, Puppet's puppet-agent, and a gem run as root (whose defaults
//     are the same).
//   Distribution: a distribution's own package: /usr/bin/puppet,
//     /etc/puppet/puppet.conf, the SSL directory /var/lib/puppet/ssl (Debian
//     and Ubuntu; the Red Hat family's `puppet` package keeps the same
//     configuration directory and, where /var/lib/puppet/ssl is missing,
//     the agent's own default $confdir/ssl). A distribution's package
//     without /etc/puppet/puppet.conf whose agent uses the upstream
//     directories (/etc/puppetlabs/puppet, its ssl) is read there.
enum class Layout { None, AllInOne, Distribution };
// "all-in-one", "distribution", "" for None (the result file's words).
std::string_view LayoutName(Layout l);

// The host's files that detection reads. The defaults are the program's own;
// tests point them into a temporary directory.
struct Paths {
  std::string osRelease = "/etc/os-release";
  std::string aioProgram = "/opt/puppetlabs/puppet/bin/puppet";
  std::string aioConfDir = "/etc/puppetlabs/puppet";
  std::string aioSSLDir = "/etc/puppetlabs/puppet/ssl";
  std::string distProgram = "/usr/bin/puppet";
  std::string distConfDir = "/etc/puppet";
  std::string distSSLDir = "/var/lib/puppet/ssl";
  // The agents' default vardir, for an ssldir written "$vardir/...".
  std::string aioVarDir = "/opt/puppetlabs/puppet/cache";
  std::string distVarDir = "/var/cache/puppet";
};

// ---------------------------------------------------------------------------
// Versions.

// One installed package as its database names it (the package tool reads
// it, internal/pkgtool).
using pkgtool::InstalledPackage;

// Compares the leading numeric dotted parts of two versions ("8.28.1" <
// "8.28.10", "7.23.0" < "8"): negative, 0 or positive.
int CompareVersions(std::string_view a, std::string_view b);
// The first number of a version; 0 when it does not start with one.
int MajorOf(std::string_view version);

// ---------------------------------------------------------------------------
// puppet.conf.

struct Setting {
  std::string section;
  std::string key;
  std::string value;
  bool operator==(const Setting&) const = default;
};

// The agent's configuration file as the agent reads it: "[section]" lines,
// "key = value" lines (blanks around both trimmed, carriage returns
// dropped), "#" comments. A line that is neither is skipped.
struct PuppetConf {
  // Every setting as written, in order.
  std::vector<Setting> settings;

  // What `puppet agent` uses: the [agent] section's value, else [main]'s;
  // the last line wins within a section. Nothing when neither sets it.
  std::optional<std::string> Agent(std::string_view key) const;
};
PuppetConf ParsePuppetConf(std::string_view text);

// The Puppet server an agent talks to, as the agent resolves it: the first
// entry of server_list ("host[:port]") when server_list is set, else
// server, else "puppet"; the port from the entry, else serverport (or its
// older name masterport), else 8140.
struct Server {
  std::string host;
  int port = 8140;
  bool operator==(const Server&) const = default;
};
Server AgentServer(const PuppetConf& conf);

// What a migration keeps of the old agent's configuration ([main] and
// [agent]): the certname, the server or server list with its port, the CA
// server and port, the proxy's host and port, the environment. Everything
// else it names is not carried into the new one, written as every install
// writes it: each such setting as "[section] key", in the file's order,
// once.
std::vector<std::string> SettingsNotCarried(const PuppetConf& conf);

// ---------------------------------------------------------------------------
// The SSL directory.

// A file of the agent's SSL directory, relative to it, with the mode the
// agent gives it (its own settings: hostprivkey 0640, hostcert, localcacert,
// hostcrl, hostcsr and hostpubkey 0644).
struct SSLFile {
  std::string path;
  unsigned mode = 0644;
};
// The directories of an SSL directory with the agent's modes: ssldir 0771,
// certs 0755, private_keys 0750, certificate_requests 0755, public_keys
// 0755.
struct SSLDir {
  std::string path;
  unsigned mode = 0755;
};
std::vector<SSLDir> SSLDirectories();
// The agent's files for `certname` in that order: private key, public key,
// certificate, CA, CRL, pending request.
std::vector<SSLFile> SSLFiles(const std::string& certname);

// ---------------------------------------------------------------------------
// The agent found.

struct Enrolment {
  // The name the agent's certificate is issued for: puppet.conf's certname
  // ([agent], else [main]); else, as the agent defaults it, the host's
  // FQDN when the SSL directory holds its key; else the only private key's
  // name; else the FQDN.
  std::string certname;
  // The server and port the agent talks to (AgentServer).
  std::string server;
  int port = 8140;
  // The agent environment puppet.conf sets ([agent], else [main]); empty:
  // none (the agent then asks for "production").
  std::string environment;
  // SHA-256 fingerprints as the agent prints them (colon hex): the agent's
  // certificate, its CA bundle's first certificate, a certificate request
  // still waiting for the CA's signature.
  std::optional<std::string> certificateSHA256;
  std::optional<std::string> caSHA256;
  std::optional<std::string> requestSHA256;

  // It holds its certificate.
  bool Enrolled() const { return certificateSHA256.has_value(); }
};

struct Agent {
  Product product = Product::None;
  // The package (or gem) and its versions, as the package database says.
  std::string package;
  std::string version;
  std::string upstream;
  // A Ruby gem (Turris OS), not a package.
  bool gem = false;
  // A package of Turris OS's opkg.
  bool opkg = false;
  // dpkg's state of a package that is there but not installed whole
  // ("half-installed", "unpacked", "half-configured"); empty when it is.
  std::string packageState;
  Layout layout = Layout::None;
  // The agent's program, configuration directory and file, SSL directory.
  std::string program;
  std::string confDir;
  std::string puppetConf;
  std::string sslDir;
  // The program is there (a package whose program was removed or diverted
  // away cannot run; it is not counted as an agent).
  bool programPresent = false;
  // An OpenVox agent's version against the pinned one (CompareVersions:
  // negative older, 0 the same, positive newer); none for another agent's,
  // or when nothing is pinned.
  std::optional<int> againstPinned;
  // puppet.conf as read (empty without one).
  PuppetConf conf;
  Enrolment enrolment;

  // A package of an agent whose program is there.
  bool Installed() const { return product != Product::None && programPresent; }
  int Major() const { return MajorOf(upstream); }
  // At the pinned version or a newer one: kept as it is when its package
  // is installed whole (Whole()), installed whole again when it is not.
  bool PinnedOrNewer() const { return againstPinned && *againstPinned >= 0; }
  // Older than the pinned version.
  bool OlderThanPinned() const { return againstPinned && *againstPinned < 0; }
  // An OpenVox agent older than the pinned version, 7 or later, that can
  // run (on Turris OS its gem, not a package of opkg): the install upgrades
  // it in place.
  bool UpgradeAvailable() const { return Installed() && OlderThanPinned() && !opkg && Major() >= 7; }
  // Its package is installed whole (not left half installed by its tool).
  bool Whole() const { return packageState.empty(); }
  // The package as its database named it.
  InstalledPackage Package() const { return {package, version, upstream, packageState}; }
  // "Puppet agent 7.23.0 (package puppet-agent, the distribution's layout)"
  std::string Describe() const;
  // Describe(), then ", enrolled as NODE with SERVER" (":PORT" unless the
  // port is 8140), ", its certificate request for NODE waiting for SERVER's
  // signature" or ", not enrolled".
  std::string Summary() const;
};

// What detection needs besides the paths.
struct Options {
  Paths paths;
  // The OpenVox version the installer installs (provisioner's
  // agentVersion).
  std::string pinnedVersion;
  // The host's FQDN, for an agent whose puppet.conf names no certname;
  // null: the certname resolver's (certs::getHostnameFQDN).
  std::function<std::string()> fqdn;
  // The host's package tool; null: chosen from the environment's ID and
  // ID_LIKE (else paths.osRelease's).
  std::shared_ptr<const pkgtool::Tool> tool;
};

// The host's os-release variables as the host check loads them: each from
// the environment where it is set (even empty), else from the file.
pkgtool::Identity HostIdentity(const std::string& osRelease = "/etc/os-release");

// Asks the package tool's database, through the runner's Capture, which a
// dry run lets through (the queries only read), and reads the agent's
// files. Never fails: what cannot be read is left out (a database that
// cannot be queried gives no agent, with a debug record).
Agent Detect(shell::Runner& runner, const Options& options);

// The same from a package already found, without the database: the layout,
// configuration and enrolment. For tests and for a package the caller knows.
Agent Inspect(const InstalledPackage& package, bool gem, const Options& options);

}  // namespace fenwarde::agentinfo
