/*
 * Runs the default verb, from its arguments to the exit status. RunInstall lets Parse fill
 * InstallOptions through the pointers InstallVerb sets up, binds some of the flags for
 * config::Load and opens a Frame. checkAndRun then turns options and environment into one Config,
 * refuses what cannot work, and calls one of four flows, chosen by masterless and dry run. Its
 * status goes through Frame::Close, which can still change it and writes the result file. The
 * order matters: flags are bound before the load, and the checks here are done before a flow
 * starts.
 */
#include "cmd/fenwarde-install/install.h"

#include <fmt/format.h>

#include <optional>

#include "cmd/fenwarde-install/command.h"
#include "cmd/fenwarde-install/frame.h"
#include "fenwarde/settings.h"
#include "internal/app/app.h"
#include "internal/certs/cabundle.h"
#include "internal/certs/certs.h"
#include "internal/core/dryrun.h"
#include "internal/core/env.h"
#include "internal/core/file.h"
#include "internal/core/text.h"
#include "internal/core/writer.h"
#include "internal/interrupt/interrupt.h"
#include "internal/logger/logger.h"
#include "internal/prettyfmt/prettyfmt.h"
#include "internal/puppet/csrattributes.h"
#include "internal/puppet/network.h"
#include "internal/puppet/puppet.h"
#include "internal/puppet/serverurl.h"
#include "internal/result/result.h"

namespace fenwarde::command {

namespace {

constexpr const char* kExampleCertname = "node1.acme.example";
constexpr const char* kExampleMasterlessCertname = "node2.acme.example";
constexpr const char* kExampleServer = "puppet.acme.example";

// The start-up check and the run action: the settings loaded and checked,
// every refusal before the first question, request or command, then the
// flow. The exit status.
int checkAndRun(Frame& frame, const InstallOptions& o, const Parsed& p, const Flows& flows) {
  const bool masterless = o.masterless, dryRun = o.dryRun, reenrol = o.reenrol;
  const auto& environment = o.environment;
  const auto& extensions = o.extensions;
  const auto& customAttributes = o.customAttributes;
  const auto& waitForCert = o.waitForCert;
  const auto& caFingerprint = o.caFingerprint;
  const auto& caFile = o.caFile;
  // The certname, the server and the repository URL are taken from the loaded settings, not from
  // o, so RunInstall has to bind those flags before it gets here.
  config::Config cfg = config::Load();
  cfg.AssumeYes = o.assumeYes;
  cfg.Reenrol = reenrol;
  cfg.Migrate = o.migrate;
  // Kept apart because GetCertname's answer replaces cfg.Certname below, and the re-enrolment case
  // needs the name as it was given.
  std::string givenCertname = cfg.Certname;
  cfg.GivenCertname = givenCertname;
  // The server's value alone cannot tell the default from the same name typed by the user, so this
  // is recorded separately; the token check further down depends on it. An empty PUPPET_SERVER
  // counts as not given.
  cfg.ServerGiven = p.Given("puppet-server") || env::Get("PUPPET_SERVER") != "";
  cfg.EnvironmentGiven = !environment.empty() || env::Get("OPENVOX_ENVIRONMENT") != "";
  cfg.Certname = certs::GetCertname(givenCertname);
  // An install that enrols afresh takes the name it is given, not the one
  // of the key it moves aside.
  if (reenrol && !givenCertname.empty() && !env::Lookup("PUPPETCERT")) cfg.Certname = givenCertname;
  // Recorded ahead of the checks, so that the result file of a refused run still says which
  // certname and server it was about. A masterless run leaves the server fields unset.
  result::Update([&](result::RunResult& r) {
    if (!cfg.Certname.empty()) r.certname = cfg.Certname;
    if (!masterless) {
      r.server = puppet::ServerHost(cfg.OpenvoxServer);
      r.port = puppet::ServerPort(cfg.OpenvoxServer);
      r.servers = std::vector<std::string>{puppet::HostPortText({*r.server, *r.port})};
      r.environmentRequested = ChooseEnvironment(environment);
    }
  });
  if (cfg.Certname.empty()) {
    logger::Debug("certname is required. Provide via --certname flag or CERTNAME environment variable");
    return frame.Refuse("Uh ho. I couldn't figure out the certname, please provide one as an ENV", "CERTNAME");
  }
  // The certname and the server end up in puppet.conf, in URLs and in a gRPC
  // header: a control character (a line feed above all) would inject lines.
  if (text::HasControlChar(cfg.Certname)) {
    // CheckCertname would turn a line feed down too; testing for it first gives this case its own
    // message.
    logger::Debug("certname contains a control character", {{"certname", cfg.Certname}});
    return frame.Refuse("Uh ho. The certname must not contain control characters such as a line feed, please check",
                     "CERTNAME");
  }
  // What the agent would refuse only after everything is installed.
  if (Error e = CheckCertname(cfg.Certname)) {
    logger::Debug("certname refused", {{"error", e}});
    return frame.RefuseWith(e.Message());
  }
  // Given is asked, not whether the text is empty, so an empty value reaches ParseWaitForCert and
  // is refused rather than ignored. Without the flag cfg keeps the value it was loaded with.
  if (p.Given("wait-for-cert")) {
    auto seconds = ParseWaitForCert(waitForCert);
    if (!seconds) {
      logger::Debug("--wait-for-cert refused", {{"error", seconds.error()}});
      return frame.RefuseWith(seconds.error().Message());
    }
    cfg.WaitForCertSeconds = *seconds;
  }
  // Enrolment options: checked now, none of them means anything without a
  // Puppet server.
  const char* serverOnly = nullptr;
  // Only the first match is named: --ca-file and --reenrol together with --masterless are refused
  // with a message about --ca-file. An enrolment flag added later needs a branch here, or
  // --masterless will accept it silently.
  if (!extensions.empty()) {
    serverOnly = "--extension";
  } else if (!customAttributes.empty()) {
    serverOnly = "--csr-attribute";
  } else if (p.Given("ca-fingerprint")) {
    serverOnly = "--ca-fingerprint";
  } else if (p.Given("ca-file")) {
    serverOnly = "--ca-file";
  } else if (reenrol) {
    serverOnly = "--reenrol";
  } else if (o.migrate) {
    serverOnly = "--migrate";
  }
  if (masterless && serverOnly) {
    return frame.RefuseWith(std::string(serverOnly) + " needs a Puppet server: it cannot be used with --masterless");
  }
  if (!masterless) {
    auto attributes = puppet::ParseCsrAttributes(extensions, customAttributes);
    if (!attributes) {
      return frame.RefuseWith(attributes.error().Message());
    }
    for (const auto& a : attributes->extensionRequests) cfg.Extensions.emplace_back(a.name, a.value);
    for (const auto& a : attributes->customAttributes) cfg.CustomAttributes.emplace_back(a.name, a.value);
    // The password is only checked here; it is not copied into cfg, unlike the attributes above.
    if (const auto& password = config::ChallengePassword()) {
      if (Error e = puppet::CheckChallengePassword(*password)) {
        return frame.RefuseWith(e.Message());
      }
    }
    // Both flags fill the same fingerprint field, so with the two given the file would silently
    // win.
    if (p.Given("ca-fingerprint") && p.Given("ca-file")) {
      return frame.RefuseWith("give --ca-fingerprint or --ca-file, not both");
    }
    if (p.Given("ca-fingerprint")) {
      auto fingerprint = certs::ParseSHA256Fingerprint(caFingerprint);
      if (!fingerprint) {
        return frame.RefuseWith("--ca-fingerprint: " + fingerprint.error().Message());
      }
      cfg.PinnedCA.fingerprint = *fingerprint;
    }
    if (p.Given("ca-file")) {
      // A file that cannot be read is turned into a failed bundle, so that read errors and parse
      // errors share the one refusal below.
      auto pem = ReadFile(caFile);
      auto bundle = pem ? certs::ParseCABundle(*pem) : Result<certs::CABundle>(Fail(pem.error()));
      if (!bundle) {
        return frame.RefuseWith("--ca-file " + text::Quote(caFile) + ": " + bundle.error().Message());
      }
      // The fingerprint is set for a file as well, so code that compares fingerprints need not
      // know which flag was used; the bundle itself is there only with --ca-file.
      cfg.PinnedCA.fingerprint = bundle->Fingerprint();
      cfg.PinnedCA.bundle = *bundle;
    }
  }
  // Where the agent finds its servers: a server list, a CA server, a proxy.
  puppet::NetworkOptions network;
  // The flag wins over the variable even when its value is empty, while an empty variable counts
  // as unset. The source is set only for the variable, the flag leaving it at its default.
  if (p.Given("agent-proxy")) {
    network.agentProxy = o.agentProxy;
  } else if (auto v = env::Lookup("FENWARDE_AGENT_PROXY"); v && !v->empty()) {
    network.agentProxy = *v;
    network.agentProxySource = "FENWARDE_AGENT_PROXY";
  }
  if (p.Given("ca-server")) network.caServer = o.caServer;
  if (p.Given("server-list")) network.serverList = o.serverList;
  network.puppetServerGiven = p.Given("puppet-server");
  // This can rewrite the servers in cfg, so the checks below that look at OpenvoxServer or
  // ServerList have to stay after it.
  if (Error e = puppet::ApplyNetworkOptions(network, masterless, cfg)) return frame.RefuseWith(e.Message());
  if (!masterless) app::RecordNetwork(cfg);
  // A pin is checked by a probe that speaks TLS, or not at all (a server
  // list replaces the server setting first).
  if (p.Given("ca-fingerprint") || p.Given("ca-file")) {
    // An empty text means that the scheme is accepted; otherwise the text is the refusal itself.
    if (std::string why = puppet::PinnedCASchemeRefusal(cfg.OpenvoxServer); !why.empty()) {
      return frame.RefuseWith(why);
    }
  }
  // Tested this late so that a server taken from --server-list is covered as well as one from
  // --puppet-server.
  if (text::HasControlChar(cfg.OpenvoxServer)) {
    logger::Debug("puppet server contains a control character", {{"puppet_server", cfg.OpenvoxServer}});
    return frame.Refuse("Uh ho. The Puppet server must not contain control characters such as a line feed, please check",
                     "--puppet-server");
  }
  // The packages are installed as root: they come over https only.
  if (!cfg.RepositoryURL.starts_with("https://") || text::HasControlChar(cfg.RepositoryURL)) {
    // The check for user information comes only after this one, so the URL may still hold a
    // password here: it is logged redacted.
    logger::Debug("repository URL is not https", {{"repository_url", text::RedactURL(cfg.RepositoryURL)}});
    return frame.Refuse("Uh ho. The package repository must be an https:// URL, please check", "--repository-url");
  }
  // Credentials in the URL would end up in records and error texts, and a
  // query would swallow the package paths appended to the base URL.
  if (text::HasUserInfo(cfg.RepositoryURL)) {
    logger::Debug("repository URL has user information", {{"repository_url", text::RedactURL(cfg.RepositoryURL)}});
    return frame.Refuse("Uh ho. The package repository URL must not contain a user name or password, please check",
                     "--repository-url");
  }
  if (cfg.RepositoryURL.find_first_of("?#") != std::string::npos) {
    logger::Debug("repository URL has a query or a fragment",
                  {{"repository_url", text::RedactURL(cfg.RepositoryURL)}});
    return frame.Refuse("Uh ho. The package repository URL must not contain a query or a fragment, please check",
                     "--repository-url");
  }
  // With --masterless either flag has been refused already, so this concerns only installs with a
  // Puppet server.
  if (reenrol && o.migrate) {
    return frame.RefuseWith("give --migrate (keep the certificate) or --reenrol (enrol afresh), not both");
  }
  // A migration keeps the old agent's server unless one is given: the flow
  // refuses the default server without a token when there is none to keep.
  // (Any server of a list counts.)
  bool defaultServer = cfg.OpenvoxServer == settings::kDefaultPuppetServer;
  // An entry may carry a port, so its host is compared, not the whole text. One default server
  // anywhere in the list is enough.
  for (const auto& entry : cfg.ServerList) {
    defaultServer = defaultServer || puppet::ServerHost(entry) == settings::kDefaultPuppetServer;
  }
  // Without a token, --migrate alone passes on to the flow, but --migrate with the default server
  // given explicitly is refused here. A masterless install needs neither a token nor a server.
  if (!config::InstallToken() && !masterless && defaultServer && !(o.migrate && !cfg.ServerGiven)) {
    logger::Debug("no token set and puppet server is the Kestova default. Provide TOKEN or --puppet-server");
    return frame.Refuse(
        "Uh ho. Without a TOKEN, the Kestova server can't sign your certificate. Set the TOKEN env, or pass your own "
        "server via",
        "--puppet-server");
  }

  // Run action. The agent environment ends up in the agent's command line:
  // refuse a name that cannot be one before anything is installed.
  Error err;
  // A dry run calls the plan counterpart with the same cfg, so both have passed the same checks.
  // The masterless flows take no environment, so none is validated for them.
  if (masterless) {
    err = dryRun ? flows.planMasterless(cfg) : flows.installMasterless(cfg);
  } else {
    std::string agentEnvironment = ChooseEnvironment(environment);
    // For an invalid name err stays set: RefusedWith only notes the refusal for the result, and
    // Failed below writes the log line and gives status 1.
    err = puppet::ValidateEnvironment(agentEnvironment);
    if (err) {
      (void)frame.RefusedWith(err.Message());
    } else {
      err = dryRun ? flows.plan(agentEnvironment, cfg) : flows.install(agentEnvironment, cfg);
    }
  }
  // A stop signal ends the install with its own error, whatever the step
  // it cut short returned.
  if (Error stopping = interrupt::Err()) err = stopping;
  // Failed keeps the error for Close and picks the status: 1, or 128 plus the signal after an
  // interruption, so SIGINT (2) gives 130.
  if (err) return frame.Failed(err);
  return 0;
}

}  // namespace

std::string InstallExamples() {
  return fmt::format(
      "\n"
      "\t# Kestova customers (token verified against Kestova)\n"
      "\t$ TOKEN='<install-token>' fenwarde-install --certname {0} --puppet-server {1}\n"
      "\n"
      "\t# Opensource users (no token required)\n"
      "\t$ fenwarde-install --certname {0} --puppet-server {1}\n"
      "\n"
      "\t# Masterless nodes, which run fenwarde-cli run-openvox --apply themselves\n"
      "\t$ fenwarde-install --certname {2} --masterless\n"
      "\t",
      kExampleCertname, kExampleServer, kExampleMasterlessCertname);
}

// The Verb holds pointers into o, through which Parse stores the values: o must outlive it and
// must not be moved meanwhile. The defaults named here for the server and the repository are also
// set in o by RunInstall; change both together.
Verb InstallVerb(InstallOptions& o) {
  Verb v;
  v.name = "install";
  v.summary = "Enrol this host with a Puppet server, or set it up masterless (the default command)";
  v.examples = InstallExamples();
  v.positional = &o.positional;
  v.options = {
      {"", "agent-proxy", "URL",
       "The HTTP proxy through which the agent reaches its Puppet servers, http://HOST:PORT (written to puppet.conf; "
       "the installer's own requests to the Puppet servers use it too; env FENWARDE_AGENT_PROXY)",
       "", &o.agentProxy},
      {"", "ca-file", "file",
       "Pin the Puppet server's CA to this PEM file (its ca_crt.pem): the install stops unless the server's CA is "
       "exactly this one, and the agent trusts only it",
       "", &o.caFile},
      {"", "ca-fingerprint", "sha256",
       "Pin the Puppet server's CA to its SHA-256 fingerprint (64 hex digits, colons allowed), e.g. from openssl x509 "
       "-noout -fingerprint -sha256 -in ca_crt.pem on the server",
       "", &o.caFingerprint},
      {"", "ca-server", "HOST[:PORT]",
       "The Puppet CA server, when it is not the Puppet server (ca_server; the port defaults to the Puppet server's): "
       "the CA check and the certificate request go there",
       "", &o.caServer},
      {"", "certname", "string", "Certificate name (defaults to the machine's FQDN)", "", &o.certname},
      {"", "csr-attribute", "NAME=VALUE",
       "A custom attribute of the certificate request for the server's autosign policy (a dotted OID or "
       "unstructuredName; repeatable). The challenge password comes from FENWARDE_CHALLENGE_PASSWORD only",
       "", &o.customAttributes},
      {"", "debug", "", "Enable debug logs", "", &o.debug},
      {"", "dry-run", "",
       "Make the checks that only read, then print what the install would do (commands, files and their changes, "
       "the package); change nothing",
       "", &o.dryRun},
      {"E", "environment", "string", "Openvox environment to install (Fenwarde release version, default master)", "",
       &o.environment},
      {"", "extension", "NAME=VALUE",
       "An extension the certificate is to carry, e.g. pp_role=web (the agent's short names pp_* or a dotted OID; "
       "repeatable)",
       "", &o.extensions},
      {"h", "help", "", std::string("help for ") + kName, "", &o.help},
      {"", "masterless", "",
       "Set up a masterless node, which runs fenwarde-cli run-openvox --apply itself: install the openvox agent and "
       "write a server-less puppet.conf, as an opensource node",
       "", &o.masterless},
      {"", "migrate", "",
       "Move a host that runs another Puppet agent (Puppet's, the distribution's, an older OpenVox) to OpenVox, "
       "keeping its certificate, certname, server and environment (flags given win); its SSL directory is copied, "
       "not moved",
       "", &o.migrate},
      {"", "puppet-server", "string", "Puppet server hostname", std::string(settings::kDefaultPuppetServer),
       &o.puppetServer},
      {"", "reenrol", "",
       "Enrol afresh: move the agent's SSL directory aside (ssl.replaced-TIME, kept) before the first run, for a "
       "rebuilt host or one moved to another server",
       "", &o.reenrol},
      {"", "repository-url", "string",
       "Package repository base URL, https:// only (a mirror of the operator's repository; env "
       "FENWARDE_REPOSITORY_URL)",
       std::string(settings::kRepositoryURL), &o.repositoryURL},
      {"", "result-file", "string",
       "Write how the run ended, as one JSON object, to this file (mode 0600) at the end of every run", "",
       &o.resultFile},
      {"", "server-list", "HOST[:PORT],...",
       "Puppet servers the agent tries in this order (server_list, instead of --puppet-server; port 443 unless "
       "given): the installer checks them in the same order and uses the first that answers",
       "", &o.serverList},
      {"v", "version", "", std::string("version for ") + kName, "", &o.version},
      {"", "wait-for-cert", "duration",
       "How long the first agent run waits for the Puppet server to sign its certificate, e.g. 90s or 10m, at most "
       "1h (default: it does not wait)",
       "", &o.waitForCert},
      {"y", "yes", "", "Answer the confirmation with yes, without asking (unattended installs)", "", &o.assumeYes},
  };
  return v;
}

// Returns an empty Error for an acceptable name. Forbidden characters are looked for in the whole
// name before upper case is, so "Node/1" is reported for its "/" and not for its "N". An empty
// name passes both loops; checkAndRun has refused it before calling this.
Error CheckCertname(std::string_view certname) {
  // The agent's rule for certificate names: printable ASCII but "/" (the
  // name is a file name in its SSL directory), and lower case only.
  for (char c : certname) {
    // Whether plain char is signed depends on the platform; as unsigned, a byte of a UTF-8
    // sequence such as 0xC3 is 195 and fails the upper bound everywhere. A space (0x20) is still
    // accepted.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7e || c == '/') {
      return Error("the certname " + text::Quote(certname) +
                   " has characters the agent does not accept in certificate names: only printable ASCII characters "
                   "other than \"/\" are allowed");
    }
  }
  // From here on the name is known to be printable ASCII, so the message can show it unquoted.
  for (char c : certname) {
    if (c >= 'A' && c <= 'Z') {
      return Error("the certname " + std::string(certname) +
                   " must be lower case: the agent accepts only lower-case certificate names");
    }
  }
  return {};
}

// Adds up number and unit pairs into seconds: "1m30s" reads 1 with m for 60, then 30 with s,
// giving 90. Units may come in any order or repeat. The result lies between 0 and 3600; an empty
// value, a sign, a fraction or a space is an error.
Result<int> ParseWaitForCert(std::string_view value) {
  auto invalid = [&] {
    return Fail(Error("invalid --wait-for-cert " + text::Quote(value) +
                      ": give a duration such as 90s, 10m or 1h, at most 1h"));
  };
  if (value.empty()) return invalid();
  long long total = 0;
  std::size_t i = 0;
  while (i < value.size()) {
    std::size_t start = i;
    long long n = 0;
    while (i < value.size() && value[i] >= '0' && value[i] <= '9') {
      n = n * 10 + (value[i] - '0');
      // Stops a long run of digits before n can overflow. The largest n let through, 1000000,
      // times 3600 still fits easily in a long long.
      if (n > 1000000) return invalid();
      ++i;
    }
    // No digit where a number has to start, as in "s", "-5s" or "1mm".
    if (i == start) return invalid();
    if (i == value.size()) {
      // "90" starts at index 0 and means 90 seconds; in "1m30" the last number starts at index 2
      // and has no unit, so the value is refused.
      if (start != 0) return invalid();  // a bare number is seconds, but only alone
      total = n;
      break;
    }
    // The increment steps over the unit, so that the next round starts at the following number, or
    // the loop ends.
    switch (value[i++]) {
      case 's': total += n; break;
      case 'm': total += n * 60; break;
      case 'h': total += n * 3600; break;
      default: return invalid();
    }
  }
  // The limit applies to the sum, not to the single parts: "60m" is 3600 and passes, "1h1s" is
  // 3601 and does not. It also makes the cast below lossless.
  if (total > 3600) return invalid();
  return static_cast<int>(total);
}

// The flag comes first, then a variable that is not empty, then "master". Both the result record
// and the flow's argument come from this function, so they name the same environment.
std::string ChooseEnvironment(const std::string& flagValue) {
  if (!flagValue.empty()) return flagValue;
  if (auto v = env::Lookup("OPENVOX_ENVIRONMENT"); v && !v->empty()) return *v;
  return "master";
}

// Flows are handed to RunInstall as a parameter, so a caller can put other functions in place of
// these. Each plan function stands in for its install function in a dry run, so the pairs must
// keep matching.
Flows DefaultFlows() {
  Flows f;
  f.install = app::Install;
  f.installMasterless = app::InstallMasterless;
  f.plan = app::PlanInstall;
  f.planMasterless = app::PlanMasterless;
  return f;
}

// Parses args; argc and argv serve only for the arguments record. named chooses between this
// verb's own help and the general one. Until the Frame is open, an error or a help request ends
// the run directly, with no result file and no install log record.
int RunInstall(int argc, char** argv, const std::vector<std::string>& args, const Flows& flows, bool named) {
  InstallOptions o;
  o.puppetServer = settings::kDefaultPuppetServer;
  o.repositoryURL = settings::kRepositoryURL;
  Verb verb = InstallVerb(o);
  auto parsed = Parse(verb, args);
  if (!parsed) {
    logger::Error(parsed.error().Message());
    return 1;
  }
  const Parsed& p = *parsed;
  // Help is tested before version, so with both flags given only the help is printed. Neither
  // touches the settings, the lock or an earlier result file.
  if (o.help) {
    Print(named ? VerbHelp(verb) : HelpText());
    return 0;
  }
  if (o.version) {
    Print(VersionText());
    return 0;
  }

  // Bind the flags that are settings.
  static config::Flag debugFlag, certFlag, serverFlag, repositoryFlag;
  // Static because the binder is given their addresses, which stay valid after this function
  // returns. They are assigned rather than initialised, since a static's initialiser runs only
  // once and a second call would see the first call's values.
  debugFlag = {p.Given("debug"), o.debug ? "true" : "false", "false"};
  certFlag = {p.Given("certname"), o.certname, ""};
  serverFlag = {p.Given("puppet-server"), o.puppetServer, std::string(settings::kDefaultPuppetServer)};
  config::GetBinder().BindFlag("debug", &debugFlag);
  config::GetBinder().BindEnv("debug", {"DEBUG"});
  config::GetBinder().BindFlag("certname", &certFlag);
  config::GetBinder().BindEnv("certname", {"CERTNAME"});
  config::GetBinder().BindFlag("puppet-server", &serverFlag);
  repositoryFlag = {p.Given("repository-url"), o.repositoryURL, std::string(settings::kRepositoryURL)};
  config::GetBinder().BindFlag("repository-url", &repositoryFlag);

  // A dry run acts on nothing from here on (see dryrun.h).
  if (o.dryRun) dryrun::Begin();

  // Left unset when the flag is absent. A flag with an empty value is passed on, and Frame::Open
  // refuses it.
  std::optional<std::string> resultFile;
  if (p.Given("result-file")) resultFile = o.resultFile;
  auto frame = Frame::Open({"install", o.dryRun, resultFile, JoinArguments(argc, argv)});
  // Open fails only over the result file's path, so there is nowhere to write a result and Close
  // is not called.
  if (!frame) {
    logger::Error(frame.error().Message());
    return 1;
  }
  // Masterless wins even when a token is set. The mode also selects the steps declared below.
  std::string mode = o.masterless ? "masterless" : config::InstallToken() ? "managed" : "opensource";
  // Filled in before Start, so that a run turned away because another installer holds the lock
  // still reports its mode and version.
  result::Update([&](result::RunResult& r) {
    r.mode = mode;
    r.dryRun = o.dryRun;
    r.version = settings::kVersion;
  });
  result::DeclareSteps(app::StepNames(mode));

  // The lambda gathers every early return into one status, so that Close runs whichever way the
  // work ended. When Start returns false the Frame has noted the refusal already, and only the
  // status is left to give.
  int status = [&]() -> int {
    // Start-up check.
    if (!(*frame)->Start(config::IsDebug())) return 1;
    return checkAndRun(**frame, o, p, flows);
  }();
  // The status returned is Close's, not the one passed in: a stop signal can have replaced it.
  // FlowError is what Failed stored; after a refusal by a check it is still empty, so the run does
  // not count as awaiting a signature.
  return (*frame)->Close(status, (*frame)->FlowError().Is(app::ErrAwaitingSignature));
}

}  // namespace fenwarde::command
