// The agent service: the one object through which the installation acts on
// the OpenVox agent. It runs commands in the installation's mode (streamed to
// the log server, or locally), stops the agent's services, writes the agent's
// configuration and the install-date fact, runs the agent, waits for a
// running agent, probes the Puppet server and downloads the agent package.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/certs/cabundle.h"
#include "internal/config/config.h"
#include "internal/core/error.h"
#include "internal/httpx/client.h"
#include "internal/httpx/response.h"
#include "internal/httpx/retry.h"
#include "internal/kestova/client.h"
#include "internal/kestova/report.h"
#include "internal/plan/plan.h"
#include "internal/puppet/checksums.h"
#include "internal/puppet/csrattributes.h"
#include "internal/puppet/network.h"
#include "internal/puppet/serverurl.h"
#include "internal/shell/shell.h"
#include "internal/webtee/webtee.h"

namespace fenwarde::puppet {

// The agent's files this service reads or writes. Tests point them into a
// temporary directory.
struct Paths {
  std::string puppetConf = "/etc/puppetlabs/puppet/puppet.conf";
  std::string factsDir = "/etc/puppetlabs/facter/facts.d";
  std::string factFile = "/etc/puppetlabs/facter/facts.d/new_installation.yaml";
  // Present while an agent run holds the catalog lock; holds its pid.
  std::string agentCatalogLock = "/opt/puppetlabs/puppet/cache/state/agent_catalog_run.lock";
  // Where the lock's process is looked up.
  std::string procDir = "/proc";
  // The agent's SSL directory: certs/NAME.pem, certificate_requests/NAME.pem.
  std::string sslDir = "/etc/puppetlabs/puppet/ssl";
  // The agent's report of its last run.
  std::string lastRunReport = "/opt/puppetlabs/puppet/cache/state/last_run_report.yaml";
  // What the agent puts into its certificate request besides its name.
  std::string csrAttributes = "/etc/puppetlabs/puppet/csr_attributes.yaml";
};

// What the agent's SSL directory holds, read before the first agent run,
// and why it cannot work with the server now configured.
struct SSLDirState {
  bool exists = false;
  // The name of the certificate it holds: the certname's, else another
  // one's; empty when it holds none.
  std::string certname;
  // The certname's certificate is there.
  bool hasCertificate = false;
  // Its CA bundle (certs/ca.pem), when it has one that can be read.
  std::optional<certs::CABundle> ca;
  // The server the agent's configuration names (the agent's default
  // "puppet" when it names none; the first of its server_list); empty
  // without a configuration.
  std::string configuredServer;
  // The CA server it names (ca_server), or empty.
  std::string configuredCAServer;
  // The Puppet server now to be used, and its CA server (host names).
  std::string server;
  std::string caServer;
  // Each reason the agent could not work with the server now configured,
  // as a phrase ("the certificate of NODE does not match its private key").
  std::vector<std::string> problems;
};

// How one agent run ended.
struct AgentRun {
  // The agent's own exit code; 1 when it did not run to its end.
  int exitCode = 1;
  // The signal that ended it, or 0.
  int signal = 0;
  // Why the agent did not run at all (refused, could not be started).
  Error notRun;
  // Exited by itself with a code that Succeeded accepts.
  bool Accepted() const;
};

// What the failure of a run that was not accepted says: "the openvox run
// failed with exit code 4", "... was ended by signal SIGTERM", "... could
// not be started: CAUSE".
std::string RunFailureText(const AgentRun& run);

// The Puppet server the probe found: the first of the servers, in the
// agent's order, that answered.
struct FoundServer {
  ServerAddress server;
  // The probe's URL on it.
  std::string url;
  // The servers before it that did not answer, and why.
  std::vector<std::pair<ServerAddress, Error>> skipped;
  // "the Puppet server A:1 did not answer: the agent will use B:2 (the
  // first of --server-list that answered)"; empty when none was skipped.
  std::string Note() const;
};

// A request to a Puppet server as the agent makes it: through the agent's
// proxy when the network has one (unless the agent's no_proxy default
// exempts the host) and never through the environment's; the server's
// certificate not verified, no redirect followed to anything but https, a
// fresh connection, 5 s overall, only the status read (the caller changes
// what it needs).
httpx::Request PuppetServerRequest(const Network& net, const ServerAddress& to, std::string method, std::string url);

// The CA bundle of a CA server: GET https://HOST:PORT/puppet-ca/v1/certificate/ca
// as the agent asks for it on its first run, through PuppetServerRequest,
// within `timeout`. Not verified (a first contact cannot be): the caller
// compares it with what it trusts. Error: "could not fetch the Puppet
// server's CA: CAUSE".
Result<certs::CABundle> FetchCA(const Network& net, const ServerAddress& ca, std::chrono::milliseconds timeout);

// Why the agent's files for `certname` in another agent's SSL directory
// `from` cannot be carried (CarrySSLDir's reading: one that is there but is
// no regular file, a link, or cannot be read), or no error. Read before
// anything changes, so that a migration stops while the old agent is whole.
Error CarryRefusal(const std::string& from, const std::string& certname);

// What tests change about a Service; the defaults are the program's own.
struct Seams {
  Paths paths;
  // The current time (the install date, the end of a wait); null: the
  // system clock.
  std::function<std::chrono::system_clock::time_point()> now;
  // Sleeps between two looks at the agent's lock; null: a real sleep.
  std::function<void(std::chrono::milliseconds)> sleep;
  std::chrono::milliseconds pollInterval{5000};
  // The whole exchange of the Puppet server probe.
  std::chrono::milliseconds probeTimeout{5000};
  // The digests a downloaded agent package must match; null: the table
  // compiled into the program.
  const PackageChecksums* checksums = nullptr;
  // A package larger than this is refused while it streams.
  std::uint64_t maxPackageBytes = std::uint64_t{1} << 30;
  // How a download whose failure may pass is retried.
  httpx::RetryPolicy downloadRetry;
  // The whole package download, retries included.
  std::chrono::milliseconds downloadTimeout{std::chrono::minutes(30)};
  // A dry run: the files and the package download go into this plan
  // instead of onto the host (the commands go to its Recorder, the runner).
  std::shared_ptr<plan::Plan> plan;
};

// Built once per installation; its fields do not change afterwards. Used by
// one thread at a time.
class Service {
 public:
  std::shared_ptr<shell::Runner> runner;
  // Present exactly when opensource is false.
  std::optional<webtee::Webtee> webtee;
  // The management API client; null in the masterless flow.
  std::shared_ptr<api::KestovaClient> apiClient;
  std::string certName;
  // The server setting as given: a host name or a URL (with a server list,
  // its first entry).
  std::string openvoxServer;
  // Where the agent finds its servers: the servers in order, the CA server,
  // the proxy.
  Network network;
  // The environment puppet.conf names ([agent] environment); empty: none.
  std::string confEnvironment;
  // true: every logged command runs locally; false: through webtee.
  bool opensource = false;
  // How long the first agent run waits for its certificate; 0: not at all.
  int waitForCertSeconds = 0;
  // The CA pinned with --ca-fingerprint or --ca-file; empty: none (the
  // agent trusts the CA the server hands it on its first run).
  certs::CAPin caPin;
  // --extension and --csr-attribute (the challenge password is not kept
  // here: the flow adds it when it writes the file).
  CsrAttributes csrAttributes;
  Seams seams;

  // Runs a command line locally with the runner's Run (output to standard
  // output; the runner's error is returned), or under bash with its output
  // streamed to the log server (webtee's error is returned).
  Error RunLogged(std::string_view command) const;

  // Stops and disables unattended-upgrades, then the agent's own service,
  // with the agent's resource command. Nothing on Turris OS.
  Error DisableAgentService() const;
  // Writes the managed configuration: the server's host name (taken from a
  // URL when the setting is one), or the server list, the certname, the
  // port, and the CA server and the proxy when given; the agent's
  // environment when confEnvironment names one.
  Error ConfigureAgent() const;
  // Writes the server-less configuration.
  Error ConfigureMasterless() const;
  // Creates the facts directory (always locally) and writes the install
  // date as an external fact.
  Error FacterNewSetup() const;

  // One agent run "puppet agent -t --MODE --detailed-exitcodes", with
  // " --environment ENV" when `environment` is not empty, and
  // " --waitforcert N --maxwaitforcert M" when the service waits for the
  // certificate. The agent takes a proxy from http_proxy or HTTP_PROXY
  // over its configuration's, and no_proxy or NO_PROXY over its own list:
  // those of them that are set are taken out of the run's environment
  // ("env -u NAME ... puppet agent ..."), so that the first run goes the
  // way the agent's service will. Remote-logged when `remoteLog` is set and the service is
  // not opensource, else local. Either way the agent's own exit code, or the
  // signal that ended it. Never fails; judge it with Accepted. An
  // environment that ValidateEnvironment refuses runs nothing.
  AgentRun RunAgent(bool remoteLog, std::string_view mode, std::string_view environment) const;
  // When the agent has asked for a certificate for certName and the server
  // has not signed it yet: the request's SHA-256 fingerprint, as the agent
  // and the server print it. Nothing when it has its certificate, or no
  // request.
  std::optional<std::string> UnsignedRequest() const;
  // What the agent's report of its last run says: the environment it ended
  // up in, its status and the changes it left alone.
  Result<api::RunFindings> LastRunFindings() const;
  // Whether the agent's catalog lock exists and is held: a lock whose pid
  // is not a live agent process is stale (the agent itself clears such a
  // lock on its next run), and does not count.
  bool IsAgentRunning() const;
  // Waits while an agent run holds its lock, looking every poll interval,
  // for at most `seconds`; gives up with a warning.
  void WaitForAgent(int seconds) const;
  // The Puppet server probe: GET <server>/status/v1/services on each of
  // the servers in the agent's order, the first that answers 200 being the
  // one the agent will use. A lone server takes its setting's own scheme
  // ("https://" added when it has none), the entries of a server list
  // https. Each request goes as PuppetServerRequest sends it, within the
  // probe's limit. The server's certificate is verified against `trusted`
  // (the pinned CA) when given, and not at all otherwise. When none
  // answers, the failure is echoed and the error names each server (and
  // --agent-proxy when the host may need a proxy).
  Result<FoundServer> FindServer(const certs::CABundle* trusted = nullptr) const;
  // FindServer, for callers that need only whether a server answered.
  Error CheckServerStatus(const certs::CABundle* trusted = nullptr) const;

  // The server's CA bundle (FetchCA) from the first of the CA servers
  // (Network::CAServers) that answers; the error names each that did not.
  Result<certs::CABundle> FetchServerCA() const;
  // The same from one CA server.
  Result<certs::CABundle> FetchServerCA(const ServerAddress& ca) const;
  // Reports a CA that is not the pinned one like a failed step (echoed to
  // the log, and in a managed install the failure notice), and returns err.
  Error RefuseServerCA(Error err) const;
  // Reads the agent's SSL directory and configuration: whether its
  // certificate matches its key, whether its CA is `serverCA` (the pinned
  // CA when `pinned`, else the one the server handed out, when known), and
  // which server its certificate was issued for.
  // `server` is the Puppet server now to be used (the first by default).
  SSLDirState InspectSSLDir(const ServerAddress& server, const std::optional<certs::CABundle>& serverCA,
                            bool pinned) const;
  SSLDirState InspectSSLDir(const std::optional<certs::CABundle>& serverCA, bool pinned) const;
  // The error that stops an install over such a directory: what was found
  // and what to do.
  Error SSLDirError(const SSLDirState& state) const;
  // Moves the SSL directory aside to <sslDir>.<why>-YYYYMMDDTHHMMSS (mode
  // 0700; never removed by the installer): "replaced" so that the agent
  // enrols afresh, "removed" by an uninstall. The new path, or "" when
  // there was no directory.
  Result<std::string> MoveSSLDirAside(std::string_view why = "replaced") const;
  // Before a migration writes its puppet.conf where the previous agent's
  // is (the all-in-one layout): a copy of that file beside it,
  // puppet.conf.<why>-YYYYMMDDTHHMMSS ("migrated", or "upgraded" before an
  // upgrade in place), root's alone (0600), so that nothing of the old
  // configuration is lost. Its path; "" when there is no puppet.conf. In a
  // dry run, the copy in the plan.
  Result<std::string> KeepPreviousConfiguration(std::string_view why = "migrated") const;
  // Writes the CA bundle as the agent's CA (certs/ca.pem, mode 0644), so
  // that its first run trusts that CA and not whatever the server hands
  // it. The directories are made as the agent makes them.
  Error InstallCA(const certs::CABundle& ca) const;
  // Writes csr_attributes.yaml (mode 0640, replaced whole).
  Error WriteCsrAttributes(const CsrAttributes& attributes) const;
  // Once the agent holds its certificate, takes a challenge password out of
  // csr_attributes.yaml, whichever run put it there: the file is written
  // again without it (mode 0640), or removed when nothing else is in it.
  // Nothing happens while the agent has no certificate (a request waiting
  // for its signature may be made again, with the password) or when the
  // file holds no password.
  Error ScrubChallengePassword() const;
  // Stops and disables the service of the agent that this install replaces,
  // with that agent's own program ("PROGRAM resource service puppet
  // ensure=stopped enable=false"), before anything else changes.
  Error StopPreviousAgent(const std::string& program) const;
  // Copies the agent's files for certName (key, public key, certificate,
  // CA, CRL, a pending request: those there) from another agent's SSL
  // directory `from` into the SSL directory, the directories made with the
  // agent's modes and each file given the agent's mode (the key 0640, the
  // others 0644), root's. `from` is left as it is. A dry run records each
  // copy (without content). The files copied, as "FROM -> TO (mode M)".
  Result<std::vector<std::string>> CarrySSLDir(const std::string& from) const;
  // Whether the agent has its certificate (certs/<certName>.pem).
  bool HasCertificate() const;
  // The SHA-256 fingerprints of the agent's certificate and of its CA
  // bundle's first certificate, as the agent prints them; nothing when the
  // file is missing or unreadable.
  std::optional<std::string> CertificateFingerprint() const;
  std::optional<std::string> CAFingerprint() const;
  // Streams `url` into `destination` with the plain client (https only,
  // environment proxies, trust store, https redirects only), within the
  // stall limit and the download's deadline (seams.downloadTimeout, all
  // attempts together). Only a complete 200 answer that is no larger than the
  // limit and, when a checksum table is in force, matches its digest, ends
  // up under `destination`; any failure leaves no file there. A refused
  // package is reported to the log server and, in a managed install, to the
  // management API. The package's name and the SHA-256 of what was
  // downloaded go into the run's result; a dry run records the download
  // and the pinned digest in its plan instead.
  Error DownloadAgent(const std::string& destination, const std::string& url) const;
  // GET https://HOST:PORT/puppet-ca/v1/ENDPOINT on the agent's CA (the
  // server's host and the agent's port), as the agent asks it: one of the
  // CA's unauthenticated reads ("certificate/NAME",
  // "certificate_request/NAME", "certificate_revocation_list/ca"). The
  // server is verified against `trusted` when given, else not at all.
  // Through the agent's proxy when it has one (PuppetServerRequest), no
  // redirect, limited like the probe. The answer whatever its status.
  Result<httpx::Response> GetFromCA(std::string_view endpoint, const certs::CABundle* trusted = nullptr) const;

 private:
  // Replaces the file whole (WriteFileAtomic, with `mode` when given), or
  // records it in the plan (`secret`: a file that may hold one, whose old
  // content the plan does not show).
  Error writeFile(const std::string& path, std::string_view content, std::optional<mode_t> mode = std::nullopt,
                  bool secret = false) const;
  // Reports a refused agent package like a failed step, and returns err.
  Error refusePackage(Error err) const;
  // Runs "echo PREFIX VALUE" through RunLogged, VALUE as one word; the
  // result is ignored.
  void echo(std::string_view prefix, std::string_view value) const;
  // The agent's CA bundle in the SSL directory, if readable.
  std::optional<certs::CABundle> localCA() const;
  std::chrono::system_clock::time_point currentTime() const;
  // PATH.WHY-YYYYMMDDTHHMMSS (local time), "-2" and on when that is taken.
  std::string stampedSibling(const std::string& path, std::string_view why) const;
};

// Copies the certname, server and mode of `cfg`; creates the Webtee from
// apiClient (NewWebtee) when the installation is not opensource. The
// download deadline comes from FENWARDE_DOWNLOAD_TIMEOUT (DownloadTimeout).
Service NewService(std::shared_ptr<api::KestovaClient> apiClient, std::shared_ptr<shell::Runner> runner,
                   const config::Config& cfg);

// The same with seams, and with `tee` as the Webtee when the installation is
// not opensource (NewWebtee(apiClient) when `tee` is empty). For tests.
Service NewServiceWith(std::shared_ptr<api::KestovaClient> apiClient, std::shared_ptr<shell::Runner> runner,
                       const config::Config& cfg, std::optional<webtee::Webtee> tee, Seams seams);

// FENWARDE_DOWNLOAD_TIMEOUT (whole seconds, more than 0) when set to
// digits, else the fallback (30 min).
std::chrono::milliseconds DownloadTimeout(std::chrono::milliseconds fallback);

// Whether an agent exit code counts as success: 0, 2 and 6, and 4 as well
// on Turris OS (ID "turrisos").
bool Succeeded(int exitCode);

// An agent environment name is letters, digits and "_"; empty means none.
// Error: invalid agent environment "NAME": only letters, digits and "_" are allowed
Error ValidateEnvironment(std::string_view environment);

}  // namespace fenwarde::puppet
