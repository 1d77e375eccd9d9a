#include "cmd/fenwarde-install/command.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/prctl.h>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <vector>

#include "fenwarde/settings.h"
#include "internal/app/app.h"
#include "internal/certs/cabundle.h"
#include "internal/certs/certs.h"
#include "internal/checkconnectivity/checkconnectivity.h"
#include "internal/core/dryrun.h"
#include "internal/core/env.h"
#include "internal/core/file.h"
#include "internal/core/text.h"
#include "internal/core/writer.h"
#include "internal/instance/instance.h"
#include "internal/interrupt/interrupt.h"
#include "internal/logger/logger.h"
#include "internal/prettyfmt/prettyfmt.h"
#include "internal/puppet/checksums.h"
#include "internal/puppet/puppet.h"
#include "internal/puppet/serverurl.h"
#include "internal/result/result.h"

namespace fenwarde::command {

namespace {

using prettyfmt::White;
using prettyfmt::Yellow;

constexpr const char* kShort = "Setup your server with fenwarde-install";
constexpr const char* kExampleCertname = "node1.acme.example";
constexpr const char* kExampleMasterlessCertname = "node2.acme.example";
constexpr const char* kExampleServer = "puppet.acme.example";

std::string ExampleText() {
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

struct FlagHelp {
  std::string shorthand;  // without the dash, or empty
  std::string name;
  std::string type;  // "string" for text flags, empty for booleans
  std::string usage;
  std::string defaultValue;  // shown when not empty
};

std::vector<FlagHelp> FlagTable() {
  return {
      {"", "ca-file", "file",
       "Pin the Puppet server's CA to this PEM file (its ca_crt.pem): the install stops unless the server's CA is "
       "exactly this one, and the agent trusts only it",
       ""},
      {"", "ca-fingerprint", "sha256",
       "Pin the Puppet server's CA to its SHA-256 fingerprint (64 hex digits, colons allowed), e.g. from openssl x509 "
       "-noout -fingerprint -sha256 -in ca_crt.pem on the server",
       ""},
      {"", "certname", "string", "Certificate name (defaults to the machine's FQDN)", ""},
      {"", "csr-attribute", "NAME=VALUE",
       "A custom attribute of the certificate request for the server's autosign policy (a dotted OID or "
       "unstructuredName; repeatable). The challenge password comes from FENWARDE_CHALLENGE_PASSWORD only",
       ""},
      {"", "debug", "", "Enable debug logs", ""},
      {"", "dry-run", "",
       "Make the checks that only read, then print what the install would do (commands, files and their changes, "
       "the package); change nothing",
       ""},
      {"E", "environment", "string", "Openvox environment to install (Fenwarde release version, default master)", ""},
      {"", "extension", "NAME=VALUE",
       "An extension the certificate is to carry, e.g. pp_role=web (the agent's short names pp_* or a dotted OID; "
       "repeatable)",
       ""},
      {"h", "help", "", std::string("help for ") + kName, ""},
      {"", "masterless", "",
       "Set up a masterless node, which runs fenwarde-cli run-openvox --apply itself: install the openvox agent and "
       "write a server-less puppet.conf, as an opensource node",
       ""},
      {"", "puppet-server", "string", "Puppet server hostname", std::string(settings::kDefaultPuppetServer)},
      {"", "reenrol", "",
       "Enrol afresh: move the agent's SSL directory aside (ssl.replaced-TIME, kept) before the first run, for a "
       "rebuilt host or one moved to another server",
       ""},
      {"", "repository-url", "string",
       "Package repository base URL, https:// only (a mirror of the operator's repository; env "
       "FENWARDE_REPOSITORY_URL)",
       std::string(settings::kRepositoryURL)},
      {"", "result-file", "string",
       "Write how the run ended, as one JSON object, to this file (mode 0600) at the end of every run", ""},
      {"v", "version", "", std::string("version for ") + kName, ""},
      {"", "wait-for-cert", "duration",
       "How long the first agent run waits for the Puppet server to sign its certificate, e.g. 90s or 10m, at most "
       "1h (default: it does not wait)",
       ""},
      {"y", "yes", "", "Answer the confirmation with yes, without asking (unattended installs)", ""},
  };
}

// An argument as the install log records it: a URL in it ("https://...",
// "--repository-url=https://...") without its user information and query.
std::string redactArgument(std::string_view arg) {
  auto sep = arg.find("://");
  if (sep == std::string_view::npos) return std::string(arg);
  std::size_t scheme = sep;
  auto schemeChar = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
  };
  while (scheme > 0 && schemeChar(arg[scheme - 1])) --scheme;
  return std::string(arg.substr(0, scheme)) + text::RedactURL(arg.substr(scheme));
}

// The command line as the install log records it. The values of custom
// attributes of the certificate request are pre-shared keys for the
// server's policy: only their names are kept.
std::string joinArguments(int argc, char** argv) {
  constexpr std::string_view kCustom = "--csr-attribute";
  auto redacted = [](std::string_view attribute) {
    auto eq = attribute.find('=');
    return std::string(attribute.substr(0, eq)) + (eq == std::string_view::npos ? "" : "=<redacted>");
  };
  std::string out;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (i > 1) out += ' ';
    if (arg == kCustom && i + 1 < argc) {
      out += std::string(arg) + " " + redacted(argv[++i]);
    } else if (arg.starts_with(std::string(kCustom) + "=")) {
      out += std::string(kCustom) + "=" + redacted(arg.substr(kCustom.size() + 1));
    } else {
      out += redactArgument(arg);
    }
  }
  return out;
}

// The second line of --version: whether this build checks the agent
// packages it installs.
std::string PinningLine() {
  std::size_t n = puppet::BuiltInChecksums().byName.size();
  if (n == 0) return "(agent packages not pinned)";
  return fmt::format("(agent packages pinned: {})", n);
}

// The refusal line: "\n ❌ <text> <name>\n". Returns the refusal's text.
[[nodiscard]] std::string Refuse(std::string_view textPart, std::string_view name) {
  Print(fmt::format("\n {} {} {}\n", "❌", White(textPart), Yellow(name)));
  return fmt::format("{} {}", textPart, name);
}

// A refusal whose whole text is one sentence: "\n ❌ <text>\n".
[[nodiscard]] std::string RefuseWith(std::string_view text) {
  Print(fmt::format("\n {} {}\n", "❌", White(text)));
  return std::string(text);
}

// The result file named on the command line: an absolute path (the run
// does not change directory, but the name is kept as it will be used), in
// a directory that exists. A result left by an earlier run is removed at
// once, so that the file never describes another run than the last.
Result<std::string> prepareResultFile(const std::string& given) {
  if (given.empty()) return Fail(Error("--result-file needs a path"));
  std::string path = given;
  if (path.front() != '/') {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return Fail(Error("--result-file " + given + ": " + ec.message()));
    path = (cwd / given).string();
  }
  std::string dir = path.substr(0, path.find_last_of('/'));
  if (dir.empty()) dir = "/";
  if (!IsDirectory(dir)) {
    return Fail(Error("--result-file " + given + ": the directory " + dir + " does not exist"));
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Fail(Error("--result-file " + given + ": is a directory"));
    if (::unlink(path.c_str()) != 0) {
      return Fail(Error("--result-file " + given + ": could not remove the earlier result: " + ErrnoText(errno)));
    }
  }
  return path;
}

std::string CompletionScript(const std::string& shell) {
  std::string words;
  for (const auto& f : FlagTable()) {
    if (!f.shorthand.empty()) words += "-" + f.shorthand + " ";
    words += "--" + f.name + " ";
  }
  words.pop_back();
  std::string script = fmt::format(
      "# {0} completion\n"
      "_{1}_complete() {{\n"
      "    local cur=\"${{COMP_WORDS[COMP_CWORD]}}\"\n"
      "    COMPREPLY=($(compgen -W \"{2}\" -- \"$cur\"))\n"
      "}}\n"
      "complete -o default -F _{1}_complete {0}\n",
      kName, "fenwarde_install", words);
  if (shell == "zsh") return "autoload -U +X bashcompinit && bashcompinit\n" + script;
  return script;
}

}  // namespace

std::string HelpText() {
  std::vector<std::string> lefts;
  for (const auto& f : FlagTable()) {
    std::string left = f.shorthand.empty() ? "      --" + f.name : "  -" + f.shorthand + ", --" + f.name;
    if (!f.type.empty()) left += " " + f.type;
    lefts.push_back(left);
  }
  std::size_t width = 0;
  for (const auto& l : lefts) width = std::max(width, l.size());
  std::string flags;
  auto table = FlagTable();
  for (std::size_t i = 0; i < table.size(); ++i) {
    std::string usage = table[i].usage;
    if (!table[i].defaultValue.empty()) usage += " (default \"" + table[i].defaultValue + "\")";
    flags += lefts[i] + std::string(width - lefts[i].size() + 3, ' ') + usage + "\n";
  }
  return fmt::format("{}\n\nUsage:\n  {} [flags]\n\nExamples:\n{}\n\nFlags:\n{}", kShort, kName, ExampleText(), flags);
}

Error CheckCertname(std::string_view certname) {
  // The agent's rule for certificate names: printable ASCII but "/" (the
  // name is a file name in its SSL directory), and lower case only.
  for (char c : certname) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7e || c == '/') {
      return Error("the certname " + text::Quote(certname) +
                   " has characters the agent does not accept in certificate names: only printable ASCII characters "
                   "other than \"/\" are allowed");
    }
  }
  for (char c : certname) {
    if (c >= 'A' && c <= 'Z') {
      return Error("the certname " + std::string(certname) +
                   " must be lower case: the agent accepts only lower-case certificate names");
    }
  }
  return {};
}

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
      if (n > 1000000) return invalid();
      ++i;
    }
    if (i == start) return invalid();
    if (i == value.size()) {
      if (start != 0) return invalid();  // a bare number is seconds, but only alone
      total = n;
      break;
    }
    switch (value[i++]) {
      case 's': total += n; break;
      case 'm': total += n * 60; break;
      case 'h': total += n * 3600; break;
      default: return invalid();
    }
  }
  if (total > 3600) return invalid();
  return static_cast<int>(total);
}

std::string ChooseEnvironment(const std::string& flagValue) {
  if (!flagValue.empty()) return flagValue;
  if (auto v = env::Lookup("OPENVOX_ENVIRONMENT"); v && !v->empty()) return *v;
  return "master";
}

Flows DefaultFlows() {
  Flows f;
  f.install = app::Install;
  f.installMasterless = app::InstallMasterless;
  f.plan = app::PlanInstall;
  f.planMasterless = app::PlanMasterless;
  return f;
}

int Main(int argc, char** argv, const Flows& flows) {
  // No core dump and no ptrace by other users of this process, whose memory
  // holds the install token.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // Before any thread or child process exists. An installer started with
  // SIGCHLD ignored (some job runners do that) would have its children
  // reaped by the kernel, and every wait for a command would fail.
  ::signal(SIGCHLD, SIG_DFL);
  // The install token stays in this process: no command, package script or
  // agent plugin run later inherits it.
  config::SetInstallToken(env::Take("TOKEN"));
  config::SetChallengePassword(env::Take("FENWARDE_CHALLENGE_PASSWORD"));
  // SIGINT, SIGTERM and SIGHUP are received by a thread of their own from
  // here on (see interrupt); every later thread inherits the mask.
  interrupt::Install();

  if (Error e = checkconnectivity::Init()) {
    logger::Error(e.Message());
    return 1;
  }

  CLI::App app{kShort, kName};
  app.set_help_flag();
  bool help = false, version = false, debug = false, masterless = false, assumeYes = false, dryRun = false;
  std::string certname, environment;
  std::string puppetServer(settings::kDefaultPuppetServer);
  std::vector<std::string> positional;
  auto* debugOpt = app.add_flag("--debug", debug);
  auto* certOpt = app.add_option("--certname", certname);
  auto* serverOpt = app.add_option("--puppet-server", puppetServer);
  std::string repositoryURL(settings::kRepositoryURL);
  auto* repositoryOpt = app.add_option("--repository-url", repositoryURL);
  app.add_flag("-y,--yes", assumeYes);
  std::string waitForCert;
  auto* waitForCertOpt = app.add_option("--wait-for-cert", waitForCert);
  app.add_option("-E,--environment", environment);
  // Repeatable, one NAME=VALUE after each.
  std::vector<std::string> extensions, customAttributes;
  app.add_option("--extension", extensions)->allow_extra_args(false);
  app.add_option("--csr-attribute", customAttributes)->allow_extra_args(false);
  std::string caFingerprint, caFile;
  auto* caFingerprintOpt = app.add_option("--ca-fingerprint", caFingerprint);
  auto* caFileOpt = app.add_option("--ca-file", caFile);
  bool reenrol = false;
  app.add_flag("--reenrol", reenrol);
  app.add_flag("--masterless", masterless);
  app.add_flag("--dry-run", dryRun);
  std::string resultFile;
  auto* resultFileOpt = app.add_option("--result-file", resultFile);
  app.add_flag("-h,--help", help);
  app.add_flag("-v,--version", version);
  app.add_option("args", positional);
  std::string completionShell = "bash";
  auto* completion = app.add_subcommand("completion", "Generate the autocompletion script for the specified shell");
  completion->group("");
  completion->add_option("shell", completionShell)->check(CLI::IsMember({"bash", "zsh"}));

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    logger::Error(e.what());
    return 1;
  }

  if (help) {
    Print(HelpText());
    return 0;
  }
  if (version) {
    Print(fmt::format("{} version {}\n{}\n", kName, settings::kVersion, PinningLine()));
    return 0;
  }
  if (completion->parsed()) {
    Print(CompletionScript(completionShell));
    return 0;
  }

  // Bind the flags that are settings.
  static config::Flag debugFlag, certFlag, serverFlag, repositoryFlag;
  debugFlag = {debugOpt->count() > 0, debug ? "true" : "false", "false"};
  certFlag = {certOpt->count() > 0, certname, ""};
  serverFlag = {serverOpt->count() > 0, puppetServer, std::string(settings::kDefaultPuppetServer)};
  config::GetBinder().BindFlag("debug", &debugFlag);
  config::GetBinder().BindEnv("debug", {"DEBUG"});
  config::GetBinder().BindFlag("certname", &certFlag);
  config::GetBinder().BindEnv("certname", {"CERTNAME"});
  config::GetBinder().BindFlag("puppet-server", &serverFlag);
  repositoryFlag = {repositoryOpt->count() > 0, repositoryURL, std::string(settings::kRepositoryURL)};
  config::GetBinder().BindFlag("repository-url", &repositoryFlag);

  // A dry run acts on nothing from here on (see dryrun.h).
  if (dryRun) dryrun::Begin();

  std::optional<std::string> resultPath;
  if (resultFileOpt->count() > 0) {
    auto path = prepareResultFile(resultFile);
    if (!path) {
      logger::Error(path.error().Message());
      return 1;
    }
    resultPath = *path;
  }
  std::string mode = masterless ? "masterless" : config::InstallToken() ? "managed" : "opensource";
  result::Update([&](result::RunResult& r) {
    r.mode = mode;
    r.dryRun = dryRun;
    r.version = settings::kVersion;
  });
  result::DeclareSteps(app::StepNames(mode));

  // Every run leaves its records, debug level included, in the install log
  // for support; the terminal shows what it always shows. A dry run leaves
  // one record, at its end.
  std::string logPath = env::Get("FENWARDE_INSTALL_LOG");
  if (logPath.empty()) logPath = kInstallLogPath;
  Result<std::shared_ptr<Writer>> installLog = Fail(Error("not opened"));
  if (!dryRun) {
    installLog = logger::OpenInstallLog(logPath);
    if (installLog) logger::SetInstallLog(*installLog);
    logger::Audit("install started", {{"version", settings::kVersion}, {"arguments", joinArguments(argc, argv)}});
  }
  std::string refusal;  // the text of a refusal at start
  Error flowErr;

  std::optional<instance::Lock> instanceLock;
  int status = [&]() -> int {
    // Start-up check.
    logger::InitLogger(nullptr, config::IsDebug());
    // A dry run does not say what it would log while acting ("running
    // puppet agent"): only its warnings and errors, or everything with
    // --debug.
    if (dryRun && !config::IsDebug()) {
      logger::SetDefault(std::make_shared<logger::Logger>(std::shared_ptr<Writer>(&Stderr(), [](Writer*) {}),
                                                          logger::Form::Text, logger::Level::Warn));
    }
    Print(fmt::format("\n {}  {} version {}\n", "⚙️", White(kName), Yellow(settings::kVersion)));
    if (!dryRun && !installLog) logger::Warn("could not open the install log", {{"error", installLog.error()}});

    // One installer at a time, before the first question, request or
    // command. Where no lock can be taken at all (no /run), the install goes
    // on without one. A dry run takes none: it would make the lock's file,
    // and it changes nothing that another installer could trip over.
    std::string lockPath = env::Get("FENWARDE_INSTANCE_LOCK");
    if (lockPath.empty()) lockPath = instance::kLockPath;
    if (dryRun) {
      // (no lock)
    } else if (auto lock = instance::Acquire(lockPath)) {
      instanceLock = std::move(*lock);
    } else if (lock.error().Is(instance::ErrAlreadyRunning())) {
      logger::Error(lock.error().Message());
      refusal = lock.error().Message();
      return 1;
    } else {
      logger::Warn("could not take the instance lock: another installer could run at the same time",
                   {{"error", lock.error()}});
    }
    config::Config cfg = config::Load();
    cfg.AssumeYes = assumeYes;
    cfg.Reenrol = reenrol;
    std::string givenCertname = cfg.Certname;
    cfg.Certname = certs::GetCertname(givenCertname);
    // An install that enrols afresh takes the name it is given, not the one
    // of the key it moves aside.
    if (reenrol && !givenCertname.empty() && !env::Lookup("PUPPETCERT")) cfg.Certname = givenCertname;
    result::Update([&](result::RunResult& r) {
      if (!cfg.Certname.empty()) r.certname = cfg.Certname;
      if (!masterless) {
        r.server = puppet::ServerHost(cfg.OpenvoxServer);
        r.port = puppet::ServerPort(cfg.OpenvoxServer);
        r.environmentRequested = ChooseEnvironment(environment);
      }
    });
    if (cfg.Certname.empty()) {
      refusal = Refuse("Uh ho. I couldn't figure out the certname, please provide one as an ENV", "CERTNAME");
      logger::Debug("certname is required. Provide via --certname flag or CERTNAME environment variable");
      return 1;
    }
    // The certname and the server end up in puppet.conf, in URLs and in a gRPC
    // header: a control character (a line feed above all) would inject lines.
    if (text::HasControlChar(cfg.Certname)) {
      refusal = Refuse("Uh ho. The certname must not contain control characters such as a line feed, please check",
                       "CERTNAME");
      logger::Debug("certname contains a control character", {{"certname", cfg.Certname}});
      return 1;
    }
    // What the agent would refuse only after everything is installed.
    if (Error e = CheckCertname(cfg.Certname)) {
      refusal = RefuseWith(e.Message());
      logger::Debug("certname refused", {{"error", e}});
      return 1;
    }
    if (waitForCertOpt->count() > 0) {
      auto seconds = ParseWaitForCert(waitForCert);
      if (!seconds) {
        refusal = RefuseWith(seconds.error().Message());
        logger::Debug("--wait-for-cert refused", {{"error", seconds.error()}});
        return 1;
      }
      cfg.WaitForCertSeconds = *seconds;
    }
    // Enrolment options: checked now, none of them means anything without a
    // Puppet server.
    const char* serverOnly = nullptr;
    if (!extensions.empty()) {
      serverOnly = "--extension";
    } else if (!customAttributes.empty()) {
      serverOnly = "--csr-attribute";
    } else if (caFingerprintOpt->count() > 0) {
      serverOnly = "--ca-fingerprint";
    } else if (caFileOpt->count() > 0) {
      serverOnly = "--ca-file";
    } else if (reenrol) {
      serverOnly = "--reenrol";
    }
    if (masterless && serverOnly) {
      refusal = RefuseWith(std::string(serverOnly) + " needs a Puppet server: it cannot be used with --masterless");
      return 1;
    }
    if (!masterless) {
      auto attributes = puppet::ParseCsrAttributes(extensions, customAttributes);
      if (!attributes) {
        refusal = RefuseWith(attributes.error().Message());
        return 1;
      }
      for (const auto& a : attributes->extensionRequests) cfg.Extensions.emplace_back(a.name, a.value);
      for (const auto& a : attributes->customAttributes) cfg.CustomAttributes.emplace_back(a.name, a.value);
      if (const auto& password = config::ChallengePassword()) {
        if (Error e = puppet::CheckChallengePassword(*password)) {
          refusal = RefuseWith(e.Message());
          return 1;
        }
      }
      if (caFingerprintOpt->count() > 0 && caFileOpt->count() > 0) {
        refusal = RefuseWith("give --ca-fingerprint or --ca-file, not both");
        return 1;
      }
      if (caFingerprintOpt->count() > 0) {
        auto fingerprint = certs::ParseSHA256Fingerprint(caFingerprint);
        if (!fingerprint) {
          refusal = RefuseWith("--ca-fingerprint: " + fingerprint.error().Message());
          return 1;
        }
        cfg.PinnedCA.fingerprint = *fingerprint;
      }
      if (caFileOpt->count() > 0) {
        auto pem = ReadFile(caFile);
        auto bundle = pem ? certs::ParseCABundle(*pem) : Result<certs::CABundle>(Fail(pem.error()));
        if (!bundle) {
          refusal = RefuseWith("--ca-file " + text::Quote(caFile) + ": " + bundle.error().Message());
          return 1;
        }
        cfg.PinnedCA.fingerprint = bundle->Fingerprint();
        cfg.PinnedCA.bundle = *bundle;
      }
    }
    if (text::HasControlChar(cfg.OpenvoxServer)) {
      refusal = Refuse("Uh ho. The Puppet server must not contain control characters such as a line feed, please check",
                       "--puppet-server");
      logger::Debug("puppet server contains a control character", {{"puppet_server", cfg.OpenvoxServer}});
      return 1;
    }
    // The packages are installed as root: they come over https only.
    if (!cfg.RepositoryURL.starts_with("https://") || text::HasControlChar(cfg.RepositoryURL)) {
      refusal = Refuse("Uh ho. The package repository must be an https:// URL, please check", "--repository-url");
      logger::Debug("repository URL is not https", {{"repository_url", text::RedactURL(cfg.RepositoryURL)}});
      return 1;
    }
    // Credentials in the URL would end up in records and error texts, and a
    // query would swallow the package paths appended to the base URL.
    if (text::HasUserInfo(cfg.RepositoryURL)) {
      refusal = Refuse("Uh ho. The package repository URL must not contain a user name or password, please check",
                       "--repository-url");
      logger::Debug("repository URL has user information", {{"repository_url", text::RedactURL(cfg.RepositoryURL)}});
      return 1;
    }
    if (cfg.RepositoryURL.find_first_of("?#") != std::string::npos) {
      refusal = Refuse("Uh ho. The package repository URL must not contain a query or a fragment, please check",
                       "--repository-url");
      logger::Debug("repository URL has a query or a fragment",
                    {{"repository_url", text::RedactURL(cfg.RepositoryURL)}});
      return 1;
    }
    if (!config::InstallToken() && !masterless && cfg.OpenvoxServer == settings::kDefaultPuppetServer) {
      refusal = Refuse(
          "Uh ho. Without a TOKEN, the Kestova server can't sign your certificate. Set the TOKEN env, or pass your own "
          "server via",
          "--puppet-server");
      logger::Debug("no token set and puppet server is the Kestova default. Provide TOKEN or --puppet-server");
      return 1;
    }

    // Run action. The agent environment ends up in the agent's command line:
    // refuse a name that cannot be one before anything is installed.
    Error err;
    if (masterless) {
      err = dryRun ? flows.planMasterless(cfg) : flows.installMasterless(cfg);
    } else {
      std::string agentEnvironment = ChooseEnvironment(environment);
      err = puppet::ValidateEnvironment(agentEnvironment);
      if (err) {
        refusal = err.Message();
      } else {
        err = dryRun ? flows.plan(agentEnvironment, cfg) : flows.install(agentEnvironment, cfg);
      }
    }
    // A stop signal ends the install with its own error, whatever the step
    // it cut short returned.
    if (Error stopping = interrupt::Err()) err = stopping;
    if (err) {
      flowErr = err;
      logger::Error(err.Message());
      return err.Is(interrupt::ErrInterrupted()) ? 128 + interrupt::Received() : 1;
    }
    return 0;
  }();
  // Stopped before the flow ran, or after it ended: 128 + the signal too.
  if (int sig = interrupt::Received(); sig != 0 && status != 128 + sig) {
    logger::Error(interrupt::Err().Message());
    status = 128 + sig;
  }
  std::string stopText = interrupt::Err().Message();
  // From here on signals change nothing: the last record and the result
  // stay what they are.
  interrupt::Close();
  if (dryRun) {
    // The one record of a dry run.
    installLog = logger::OpenInstallLog(logPath);
    if (installLog) logger::SetInstallLog(*installLog);
    logger::Audit("dry run", {{"version", settings::kVersion},
                              {"arguments", joinArguments(argc, argv)},
                              {"exit_status", status}});
    logger::SetInstallLog(nullptr);
  } else {
    logger::Audit("install ended", {{"exit_status", status}});
  }
  if (resultPath) {
    bool agentInstalled = PathExists(app::kAgentCommand);
    bool refused = !refusal.empty();
    std::string flowOutcome = result::FlowOutcome();
    // Any status but 0 is a failure, whatever path it took.
    std::string outcome(result::Classify(refused, refused || flowErr || status != 0,
                                         flowErr.Is(app::ErrAwaitingSignature), status, flowOutcome, dryRun));
    result::Update([&](result::RunResult& r) {
      r.outcome = outcome;
      r.exitStatus = status;
      r.agentInstalled = agentInstalled;
      if (status > 128 && !stopText.empty()) {
        r.error = stopText;  // "interrupted by SIGINT", wherever the signal came
      } else if (refused) {
        r.error = refusal;
      } else if (flowErr) {
        r.error = flowErr.Message();
      }
      if (installLog) r.installLog = logPath;
    });
    if (Error e = result::WriteFile(*resultPath, result::Snapshot())) {
      logger::Error("could not write the result file", {{"error", e}});
    }
  }
  return status;
}

}  // namespace fenwarde::command
