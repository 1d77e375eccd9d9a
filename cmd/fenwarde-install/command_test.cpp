#include "cmd/fenwarde-install/command.h"
#include "cmd/fenwarde-install/install.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "fenwarde/settings.h"
#include "internal/core/env.h"
#include "internal/instance/instance.h"
#include "internal/core/text.h"
#include "tests/support/process.h"
#include "tests/support/support.h"

namespace fenwarde::command {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kBanner = "\n \xe2\x9a\x99\xef\xb8\x8f  fenwarde-install version " + std::string(settings::kVersion) + "\n";
const std::string kTokenRefusal =
    "\n \xe2\x9d\x8c Uh ho. Without a TOKEN, the Kestova server can't sign your certificate. Set the TOKEN env, or pass "
    "your own server via --puppet-server\n";
const std::string kCertnameRefusal =
    "\n \xe2\x9d\x8c Uh ho. I couldn't figure out the certname, please provide one as an ENV CERTNAME\n";

// The install log of the last RunBinary (never the host's).
std::string lastInstallLog;

// The instance lock of the test's runs: never the host's.
const std::string& testLockPath() {
  static const testing::TempDir dir;
  static const std::string path = (dir.path() / "fenwarde-install.lock").string();
  return path;
}

testing::ProcessResult RunBinary(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  static testing::TempDir logDir;
  args.insert(args.begin(), FENWARDE_BINARY);
  // The host's own package database is not the test's: its queries find no
  // agent (this machine may have Debian's).
  static const testing::TempDir stubs;
  static const bool stubbed = [] {
    for (const char* tool : {"dpkg-query", "rpm", "opkg", "gem"}) {
      auto path = stubs.Write(tool, "#!/bin/sh\nexit 1\n");
      std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }
    return true;
  }();
  (void)stubbed;
  env.emplace("PATH", stubs.path().string() + ":/usr/sbin:/usr/bin:/sbin:/bin");
  env.emplace("HOME", "/nonexistent");
  std::filesystem::remove(logDir.path() / "install.log");
  env.emplace("FENWARDE_INSTALL_LOG", (logDir.path() / "install.log").string());
  env.emplace("FENWARDE_INSTANCE_LOCK", testLockPath());
  auto r = testing::RunProcess(args, env);
  lastInstallLog = std::filesystem::exists(logDir.path() / "install.log")
                       ? testing::ReadFile(logDir.path() / "install.log")
                       : "";
  return r;
}

TEST(Command, VersionPrintsTheVersionAndWhetherPackagesArePinned) {
  // The test build pins nothing.
  for (const char* flag : {"--version", "-v"}) {
    auto r = RunBinary({flag});
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.out, "fenwarde-install version v1.11.3\n(agent packages not pinned)\n");
    EXPECT_EQ(r.err, "");
  }
}

// A mirror URL's credentials and query never show: refused at start, and
// left out of the arguments the install log records.
TEST(Command, MirrorURLsWithCredentialsOrAQuery) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string refusal;
  } cases[] = {
      {{"--repository-url", "https://mirror-user:s3cret@mirror.example/pub"}, {},
       "Uh ho. The package repository URL must not contain a user name or password, please check --repository-url"},
      {{"--repository-url=https://mirror-user:s3cret@mirror.example/pub?k=s3cret"}, {},
       "Uh ho. The package repository URL must not contain a user name or password, please check --repository-url"},
      {{}, {{"FENWARDE_REPOSITORY_URL", "https://mirror-user:s3cret@mirror.example/pub"}},
       "Uh ho. The package repository URL must not contain a user name or password, please check --repository-url"},
      {{"--repository-url", "https://mirror.example/pub?sig=s3cret"}, {},
       "Uh ho. The package repository URL must not contain a query or a fragment, please check --repository-url"},
      {{"--repository-url", "http://mirror-user:s3cret@mirror.example/pub"}, {},
       "Uh ho. The package repository must be an https:// URL, please check --repository-url"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"--certname", "n.acme.lan", "--puppet-server", "p.acme.lan", "--debug"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = RunBinary(args, c.env);
    SCOPED_TRACE(args.back());
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.out, kBanner + "\n \xe2\x9d\x8c " + c.refusal + "\n");
    EXPECT_THAT(r.err + r.out + lastInstallLog, Not(HasSubstr("s3cret")));
    EXPECT_THAT(r.err + r.out + lastInstallLog, Not(HasSubstr("mirror-user")));
    EXPECT_THAT(lastInstallLog, HasSubstr("\"msg\":\"install started\""));
  }
  auto r = RunBinary({"--certname", "n.acme.lan", "--repository-url=https://u:s3cret@mirror.example/pub?k=v"});
  EXPECT_THAT(lastInstallLog, HasSubstr("\"arguments\":\"--certname n.acme.lan "
                                        "--repository-url=https://mirror.example/pub\""));
}

TEST(Command, HelpShowsExamplesAndVerbsWithoutBanner) {
  auto r = RunBinary({"--help"});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, HelpText());
  EXPECT_EQ(r.out.rfind("Setup your server with fenwarde-install\n\nUsage:\n  fenwarde-install [flags]\n"
                        "  fenwarde-install [command]\n",
                        0),
            0u);
  EXPECT_THAT(r.out, HasSubstr("\nExamples:\n\n\t# Kestova customers (token verified against Kestova)\n\t$ TOKEN="));
  EXPECT_THAT(r.out, HasSubstr("\t# Masterless nodes, which run fenwarde-cli run-openvox --apply themselves\n"));
  EXPECT_THAT(r.out, HasSubstr("\nAvailable Commands:\n  completion  Generate the autocompletion script"));
  EXPECT_THAT(r.out, HasSubstr("\n  install     Enrol this host"));
  EXPECT_THAT(r.out, HasSubstr("  -E, --environment string"));
  EXPECT_THAT(r.out, HasSubstr("Puppet server hostname (default \"" + std::string(settings::kDefaultPuppetServer) +
                               "\")\n"));
  EXPECT_THAT(r.out, HasSubstr("  -h, --help "));
  EXPECT_THAT(r.out, ::testing::EndsWith("\nUse \"fenwarde-install [command] --help\" for more information about a "
                                         "command.\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("\xe2\x9a\x99")));
  EXPECT_EQ(RunBinary({"-h"}).out, r.out);
  EXPECT_EQ(RunBinary({"--certname", "n.acme.lan", "--help"}).out, r.out);
  // The verb's own help: its usage line, the same flags, no list of verbs.
  auto own = RunBinary({"install", "--help"});
  EXPECT_EQ(own.exitStatus, 0);
  EXPECT_EQ(own.out.rfind("Enrol this host", 0), 0u) << own.out;
  EXPECT_THAT(own.out, HasSubstr("\nUsage:\n  fenwarde-install install [flags]\n"));
  EXPECT_THAT(own.out, HasSubstr("  -E, --environment string"));
  EXPECT_THAT(own.out, Not(HasSubstr("Available Commands")));
}

// The verb is the first word that is neither a flag nor a flag's value;
// without one the command line is the install's, with other words ignored.
TEST(Command, VerbsAreFoundWhereverTheyStand) {
  struct Case {
    std::vector<std::string> args;
    std::string want;  // what the output starts with
  } cases[] = {
      {{"completion", "bash"}, "# fenwarde-install completion\n"},
      {{"completion", "zsh"}, "autoload -U +X bashcompinit && bashcompinit\n"},
      {{"completion", "--help"}, "Generate the autocompletion script"},
      // A flag's value is not a verb: an install whose certname is "completion".
      {{"--certname", "completion"}, kBanner + kTokenRefusal},
      {{"install", "--certname", "n.acme.lan"}, kBanner + kTokenRefusal},
      {{"--certname", "n.acme.lan", "install"}, kBanner + kTokenRefusal},
      {{"--certname", "n.acme.lan", "extra", "install"}, kBanner + kTokenRefusal},
  };
  for (const auto& c : cases) {
    auto r = RunBinary(c.args);
    EXPECT_EQ(r.out.rfind(c.want, 0), 0u) << c.args[0] << " " << c.args[1] << ": " << r.out;
  }
  auto c = RunBinary({"completion", "bash"});
  EXPECT_EQ(c.exitStatus, 0);
  EXPECT_THAT(c.out, HasSubstr("complete -o default -F _fenwarde_install_complete fenwarde-install\n"));
  EXPECT_THAT(c.out, HasSubstr("        install) words=\"--agent-proxy --ca-file "));
  auto bad = RunBinary({"completion", "fish"});
  EXPECT_EQ(bad.exitStatus, 1);
  EXPECT_THAT(bad.err, HasSubstr(" ERROR unknown shell fish: bash or zsh\n"));
}

// status and uninstall: each with its own help and flags, listed by the
// command's help and completed after their names.
TEST(Command, StatusAndUninstallVerbs) {
  auto help = RunBinary({"--help"});
  EXPECT_THAT(help.out, HasSubstr("\n  status      Show whether this host is enrolled"));
  EXPECT_THAT(help.out, HasSubstr("\n  uninstall   Take the agent off this host"));
  auto status = RunBinary({"status", "--help"});
  EXPECT_EQ(status.exitStatus, 0);
  EXPECT_THAT(status.out, HasSubstr("\nUsage:\n  fenwarde-install status [flags]\n"));
  EXPECT_THAT(status.out, HasSubstr("      --json "));
  EXPECT_THAT(status.out, HasSubstr("      --offline "));
  auto uninstall = RunBinary({"uninstall", "-h"});
  EXPECT_EQ(uninstall.exitStatus, 0);
  EXPECT_THAT(uninstall.out, HasSubstr("\nUsage:\n  fenwarde-install uninstall [flags]\n"));
  for (const char* flag :
       {"  -y, --yes ", "      --purge ", "      --dry-run ", "      --result-file string ", "      --remove-dependents "}) {
    EXPECT_THAT(uninstall.out, HasSubstr(flag));
  }
  auto completion = RunBinary({"completion", "bash"});
  EXPECT_THAT(completion.out, HasSubstr("        status) words=\"--debug -h --help --json --offline\" ;;\n"));
  EXPECT_THAT(completion.out,
              HasSubstr("        uninstall) words=\"--debug --dry-run -h --help --purge --remove-dependents --result-file -y "
                        "--yes\" ;;\n"));
  // A flag of another verb is an error of this one, before anything runs.
  for (auto args : std::vector<std::vector<std::string>>{{"uninstall", "--certname", "n.acme.lan"},
                                                          {"status", "--yes"}}) {
    auto r = RunBinary(args);
    EXPECT_EQ(r.exitStatus, 1) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
    EXPECT_THAT(r.err, HasSubstr(" ERROR ")) << args[0];
    EXPECT_EQ(lastInstallLog, "") << args[0];
  }
}

TEST(Command, FlagErrorIsOnePlainLine) {
  const std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ERROR [^\n]+\n)");
  for (auto args : std::vector<std::vector<std::string>>{{"--bogus"}, {"--certname"}, {"--debug=maybe"}}) {
    auto r = RunBinary(args);
    EXPECT_EQ(r.exitStatus, 1) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
    EXPECT_TRUE(std::regex_match(r.err, line)) << r.err;
  }
}

TEST(Command, StartUpRefusals) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string wantRefusal;  // "" when no refusal may appear
    int wantStatus;
  } cases[] = {
      {"no token, default server", {"--certname", "n.acme.lan"}, {}, kTokenRefusal, 1},
      // Without a refusal the install asks for confirmation; standard input is at its end, so it declines.
      {"token set to empty", {"--certname", "n.acme.lan"}, {{"TOKEN", ""}}, "", 0},
      {"server in another case",
       {"--certname", "n.acme.lan", "--puppet-server", "PUPPET.KESTOVA.EXAMPLE"}, {}, "", 0},
      // An unsupported ID stops the masterless flow at its host check, before it writes anything.
      {"masterless without token", {"--certname", "n.acme.lan", "--masterless"}, {{"ID", "none-such"}}, "", 1},
      {"PUPPET_SERVER set to empty keeps the default", {"--certname", "n.acme.lan"}, {{"PUPPET_SERVER", ""}},
       kTokenRefusal, 1},
      {"PUPPETCERT missing: empty certname despite the flag",
       {"--certname", "n.acme.lan"}, {{"PUPPETCERT", "/nonexistent/cert.pem"}, {"TOKEN", "t"}}, kCertnameRefusal, 1},
      {"line feed in the certname", {}, {{"CERTNAME", "evil\nserver = x"}, {"TOKEN", "t"}},
       "\n \xe2\x9d\x8c Uh ho. The certname must not contain control characters such as a line feed, please check "
       "CERTNAME\n",
       1},
      {"line feed in the server", {"--certname", "n.acme.lan", "--puppet-server", "p.example\n[agent]"}, {},
       "\n \xe2\x9d\x8c Uh ho. The Puppet server must not contain control characters such as a line feed, please "
       "check --puppet-server\n",
       1},
      {"extra words ignored", {"--certname", "n.acme.lan", "extra", "words"}, {}, kTokenRefusal, 1},
      {"upper-case certname", {"--certname", "Web01.Example.com"}, {{"TOKEN", "t"}},
       "\n \xe2\x9d\x8c the certname Web01.Example.com must be lower case: the agent accepts only lower-case "
       "certificate names\n",
       1},
      {"upper-case certname, masterless", {"--certname", "Node9.acme.test", "--masterless"}, {},
       "\n \xe2\x9d\x8c the certname Node9.acme.test must be lower case: the agent accepts only lower-case "
       "certificate names\n",
       1},
      {"slash in the certname", {"--certname", "../n.acme.lan"}, {{"TOKEN", "t"}},
       "\n \xe2\x9d\x8c the certname \"../n.acme.lan\" has characters the agent does not accept in certificate "
       "names: only printable ASCII characters other than \"/\" are allowed\n",
       1},
      {"wait-for-cert beyond an hour", {"--certname", "n.acme.lan", "--wait-for-cert", "61m"}, {{"TOKEN", "t"}},
       "\n \xe2\x9d\x8c invalid --wait-for-cert \"61m\": give a duration such as 90s, 10m or 1h, at most 1h\n", 1},
      {"wait-for-cert within an hour", {"--certname", "n.acme.lan", "--wait-for-cert", "59m60s"}, {{"TOKEN", ""}}, "",
       0},
      // The enrolment options: checked before anything is asked.
      {"enrolment options that pass",
       {"--certname", "n.acme.lan", "--extension", "pp_role=web", "--extension", "pp_datacenter=ams",
        "--csr-attribute", "1.2.3.4=Key 1", "--ca-fingerprint", std::string(64, 'a'), "--reenrol"},
       {{"TOKEN", ""}, {"FENWARDE_CHALLENGE_PASSWORD", "Correct horse 42"}}, "", 0},
      {"unknown extension", {"--certname", "n.acme.lan", "--extension", "pp_rol=web"}, {{"TOKEN", ""}},
       "\n \xe2\x9d\x8c unknown --extension name \"pp_rol\": give a dotted OID or one of the agent's short names: "
       "pp_uuid, pp_instance_id, pp_image_name, pp_preshared_key, pp_cost_center, pp_product, pp_project, "
       "pp_application, pp_service, pp_employee, pp_created_by, pp_environment, pp_role, pp_software_version, "
       "pp_department, pp_cluster, pp_provisioner, pp_region, pp_datacenter, pp_zone, pp_network, "
       "pp_securitypolicy, pp_cloudplatform, pp_apptier, pp_hostname, pp_owner, pp_authorization, pp_auth_role\n",
       1},
      {"challenge password on the command line",
       {"--certname", "n.acme.lan", "--csr-attribute=challengePassword=s3cret"}, {{"TOKEN", ""}},
       "\n \xe2\x9d\x8c the challenge password is a secret and does not belong on the command line, which every "
       "user of the host can read (ps): set FENWARDE_CHALLENGE_PASSWORD instead\n",
       1},
      {"empty challenge password", {"--certname", "n.acme.lan"}, {{"TOKEN", ""}, {"FENWARDE_CHALLENGE_PASSWORD", ""}},
       "\n \xe2\x9d\x8c FENWARDE_CHALLENGE_PASSWORD is set but empty\n", 1},
      {"challenge password the agent cannot encode", {"--certname", "n.acme.lan"},
       {{"TOKEN", ""}, {"FENWARDE_CHALLENGE_PASSWORD", "p@ss"}},
       "\n \xe2\x9d\x8c invalid FENWARDE_CHALLENGE_PASSWORD: the agent writes custom attributes as an ASN.1 "
       "PrintableString, which holds only letters, digits, blanks and ' ( ) + , - . / : = ?\n",
       1},
      {"a fingerprint that is none", {"--certname", "n.acme.lan", "--ca-fingerprint", "12:34"}, {{"TOKEN", ""}},
       "\n \xe2\x9d\x8c --ca-fingerprint: invalid SHA-256 fingerprint \"12:34\": give 64 hexadecimal digits "
       "(colons allowed)\n",
       1},
      {"both pins", {"--certname", "n.acme.lan", "--ca-fingerprint", std::string(64, 'a'), "--ca-file", "/x.pem"},
       {{"TOKEN", ""}}, "\n \xe2\x9d\x8c give --ca-fingerprint or --ca-file, not both\n", 1},
      {"a CA file that is missing", {"--certname", "n.acme.lan", "--ca-file", "/nonexistent/ca.pem"}, {{"TOKEN", ""}},
       "\n \xe2\x9d\x8c --ca-file \"/nonexistent/ca.pem\": open /nonexistent/ca.pem: no such file or "
       "directory\n",
       1},
      {"a CA file without a certificate", {"--certname", "n.acme.lan", "--ca-file", "/dev/null"}, {{"TOKEN", ""}},
       "\n \xe2\x9d\x8c --ca-file \"/dev/null\": no certificate found\n", 1},
      {"a pinned CA with a clear-text server",
       {"--certname", "n.acme.lan", "--puppet-server", "http://puppet.acme.lan:8140", "--ca-fingerprint",
        std::string(64, 'a')},
       {{"TOKEN", ""}},
       "\n \xe2\x9d\x8c a pinned CA (--ca-fingerprint, --ca-file) is checked over https only: give --puppet-server "
       "without a scheme, or with https://\n",
       1},
      {"a pinned CA with a server list, whatever PUPPET_SERVER says (the list is used)",
       {"--certname", "n.acme.lan", "--server-list", "a.acme.lan:8140", "--ca-fingerprint", std::string(64, 'a')},
       {{"TOKEN", ""}, {"PUPPET_SERVER", "http://puppet.acme.lan"}}, "", 0},
      {"masterless has no server to enrol with", {"--certname", "n.acme.lan", "--masterless", "--extension", "pp_role=x"},
       {}, "\n \xe2\x9d\x8c --extension needs a Puppet server: it cannot be used with --masterless\n", 1},
      // The network options (their readers have a table of their own).
      {"network options that pass",
       {"--certname", "n.acme.lan", "--server-list", "a.acme.lan:8140,b.acme.lan", "--ca-server", "ca.acme.lan",
        "--agent-proxy", "http://proxy.acme.lan:3128"},
       {}, "", 0},
      {"a proxy with credentials", {"--certname", "n.acme.lan", "--agent-proxy", "http://u:s3cret@proxy.acme.lan:3128"},
       {{"TOKEN", ""}},
       "\n \xe2\x9d\x8c --agent-proxy must not contain a user name or password: the agent's proxy is written to "
       "puppet.conf, which every user of the host can read; use a proxy that lets this host through without them\n",
       1},
      {"the proxy's variable", {"--certname", "n.acme.lan"}, {{"TOKEN", ""}, {"FENWARDE_AGENT_PROXY", "http://proxy"}},
       "\n \xe2\x9d\x8c FENWARDE_AGENT_PROXY \"http://proxy\": give the proxy's port (http://HOST:PORT)\n", 1},
      {"the flag wins over the variable",
       {"--certname", "n.acme.lan", "--agent-proxy", "proxy.acme.lan:3128"},
       {{"TOKEN", ""}, {"FENWARDE_AGENT_PROXY", "http://proxy"}}, "", 0},
      {"the variable means nothing to a masterless node", {"--certname", "n.acme.lan", "--masterless"},
       {{"ID", "none-such"}, {"FENWARDE_AGENT_PROXY", "http://u:s3cret@proxy"}}, "", 1},
      {"the flag does", {"--certname", "n.acme.lan", "--masterless", "--ca-server", "ca.acme.lan"}, {},
       "\n \xe2\x9d\x8c --ca-server needs a Puppet server: it cannot be used with --masterless\n", 1},
      {"a list and a server", {"--certname", "n.acme.lan", "--server-list", "a.acme.lan", "--puppet-server", "p"},
       {{"TOKEN", ""}}, "\n \xe2\x9d\x8c give --puppet-server or --server-list, not both\n", 1},
      {"a list naming the operator's server, without a token",
       {"--certname", "n.acme.lan", "--server-list", "a.acme.lan," + std::string(settings::kDefaultPuppetServer)}, {},
       kTokenRefusal, 1},
  };
  for (const auto& c : cases) {
    auto r = RunBinary(c.args, c.env);
    EXPECT_EQ(r.out.rfind(kBanner, 0), 0u) << c.name << ": " << r.out;
    if (c.wantRefusal.empty()) {
      EXPECT_THAT(r.out, Not(HasSubstr("Uh ho"))) << c.name;
    } else {
      EXPECT_EQ(r.out, kBanner + c.wantRefusal) << c.name;
    }
    EXPECT_EQ(r.exitStatus, c.wantStatus) << c.name;
  }
}

// Custom attribute values are no secrets (they are on the command line, for
// every user of the host to read): the arguments record keeps them. The
// challenge password, the one secret of the request, reaches no record.
TEST(Command, CustomAttributeValuesAreRecordedTheChallengePasswordIsNot) {
  testing::TempDir dir;
  std::string log = (dir.path() / "install.log").string();
  auto r = RunBinary({"--certname", "n.acme.lan", "--extension", "pp_role=web", "--csr-attribute", "1.2.3.4=Key one",
                      "--csr-attribute=1.2.3.5=Key two"},
                     {{"TOKEN", ""}, {"FENWARDE_INSTALL_LOG", log}, {"FENWARDE_CHALLENGE_PASSWORD", "Horse battery"}});
  EXPECT_EQ(r.exitStatus, 0);  // declined: standard input is at its end
  std::string written = testing::ReadFile(log);
  EXPECT_THAT(written, HasSubstr("\"arguments\":\"--certname n.acme.lan --extension pp_role=web --csr-attribute "
                                 "1.2.3.4=Key one --csr-attribute=1.2.3.5=Key two\""));
  EXPECT_THAT(written + r.out + r.err, Not(HasSubstr("Horse battery")));
}

// A proxy's password, refused, is in no record, no output and no result.
TEST(Command, AProxysCredentialsNeverShow) {
  testing::TempDir dir;
  std::string result = (dir.path() / "result.json").string();
  for (const auto& [args, shown] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--agent-proxy", "http://u:s3cret@proxy.acme.lan:3128"}, "--agent-proxy http://proxy.acme.lan:3128"},
           {{"--agent-proxy=u:s3cret@proxy.acme.lan:3128"}, "--agent-proxy=proxy.acme.lan:3128"}}) {
    std::vector<std::string> all{"--certname", "n.acme.lan", "--result-file", result};
    all.insert(all.end(), args.begin(), args.end());
    auto r = RunBinary(all, {{"TOKEN", ""}});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_THAT(lastInstallLog, HasSubstr(" " + shown + "\""));
    std::string written = testing::ReadFile(result);
    EXPECT_EQ(nlohmann::json::parse(written)["outcome"], "refused");
    EXPECT_THAT(lastInstallLog + r.out + r.err + written, Not(HasSubstr("s3cret")));
  }
}

TEST(Command, DebugRecordsOnlyInDebugMode) {
  auto quiet = RunBinary({"--certname", "n.acme.lan"});
  EXPECT_EQ(quiet.err, "");
  auto debug = RunBinary({"--certname", "n.acme.lan", "--debug"});
  EXPECT_THAT(debug.err, HasSubstr("\"level\":\"DEBUG\""));
  EXPECT_THAT(debug.err, HasSubstr("\"msg\":\"no token set and puppet server is the Kestova default. Provide TOKEN or "
                                   "--puppet-server\"}"));
  auto viaEnv = RunBinary({"--certname", "n.acme.lan"}, {{"DEBUG", "T"}});
  EXPECT_THAT(viaEnv.err, HasSubstr("\"level\":\"DEBUG\""));
  auto notBool = RunBinary({"--certname", "n.acme.lan"}, {{"DEBUG", "yes"}});
  EXPECT_EQ(notBool.err, "");
}

TEST(Command, InvalidAgentEnvironmentRefusedBeforeTheInstall) {
  for (auto env : std::vector<std::map<std::string, std::string>>{
           {{"TOKEN", ""}, {"OPENVOX_ENVIRONMENT", "prod;touch /tmp/x"}}, {{"TOKEN", ""}}}) {
    std::vector<std::string> args{"--certname", "n.acme.lan"};
    if (env.size() == 1) args.insert(args.end(), {"-E", "a b"});
    auto r = RunBinary(args, env);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_THAT(r.out, Not(HasSubstr("Please confirm")));
    EXPECT_THAT(r.err, HasSubstr("level=ERROR msg=\"invalid agent environment "));
  }
}

// While another installer holds the lock, a second one refuses before any
// question, request or command, and says which process holds it.
TEST(Command, ASecondInstallerRefuses) {
  testing::TempDir dir;
  const std::string lockPath = (dir.path() / "lock").string();
  auto held = instance::Acquire(lockPath);
  ASSERT_TRUE(held) << held.error().Message();
  auto log = dir.path() / "install.log";
  auto result = dir.path() / "result.json";
  auto r = RunBinary({"--certname", "n.acme.lan", "--puppet-server", "p.acme.lan", "--result-file", result.string()},
                     {{"FENWARDE_INSTANCE_LOCK", lockPath}, {"FENWARDE_INSTALL_LOG", log.string()}});
  EXPECT_EQ(r.exitStatus, 1);
  auto j = nlohmann::json::parse(testing::ReadFile(result));
  EXPECT_EQ(j["outcome"], "refused");
  EXPECT_EQ(j["error"], "another fenwarde-install is already running (pid " + std::to_string(::getpid()) + ")");
  // A dry run changes nothing, so it takes no lock and is not refused.
  auto dry = RunBinary({"--certname", "n.acme.lan", "--puppet-server", "p.acme.lan", "--dry-run"},
                       {{"FENWARDE_INSTANCE_LOCK", lockPath}, {"FENWARDE_INSTALL_LOG", "/dev/null"}});
  EXPECT_THAT(dry.err, Not(HasSubstr("already running")));
  EXPECT_THAT(dry.out, HasSubstr("Dry run: what fenwarde-install would do on this host."));
  EXPECT_EQ(r.out, kBanner);
  EXPECT_THAT(r.err, ::testing::MatchesRegex("time=[^ ]+ level=ERROR msg=\"another fenwarde-install is already running "
                                             "\\(pid " + std::to_string(::getpid()) + "\\)\"\n"));
  EXPECT_THAT(testing::ReadFile(log), HasSubstr("\"msg\":\"install ended\",\"exit_status\":1}"));
  // Released: the next run gets as far as the question.
  *held = instance::Lock();
  auto next = RunBinary({"--certname", "n.acme.lan", "--puppet-server", "p.acme.lan"},
                        {{"FENWARDE_INSTANCE_LOCK", lockPath}, {"FENWARDE_INSTALL_LOG", "/dev/null"}});
  EXPECT_THAT(next.out, HasSubstr("Please confirm to continue"));
}

TEST(Command, ResultFileOfARefusal) {
  testing::TempDir dir;
  std::string path = (dir.path() / "result.json").string();
  testing::WriteFile(path, "an earlier run's result");
  auto r = RunBinary({"--certname", "n.acme.lan", "--result-file", path});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.out, kBanner + kTokenRefusal);
  auto j = nlohmann::json::parse(testing::ReadFile(path));
  EXPECT_EQ(j["outcome"], "refused");
  EXPECT_EQ(j["exit_status"], 1);
  EXPECT_EQ(j["mode"], "opensource");
  EXPECT_EQ(j["certname"], "n.acme.lan");
  EXPECT_EQ(j["server"], settings::kDefaultPuppetServer);
  EXPECT_EQ(j["port"], 443);
  EXPECT_EQ(j["environment"]["requested"], "master");
  EXPECT_EQ(j["error"],
            "Uh ho. Without a TOKEN, the Kestova server can't sign your certificate. Set the TOKEN env, or pass your "
            "own server via --puppet-server");
  EXPECT_THAT(j["install_log"].get<std::string>(), ::testing::EndsWith("/install.log"));
  EXPECT_THAT(lastInstallLog, HasSubstr("\"msg\":\"install ended\",\"exit_status\":1"));
  EXPECT_EQ(j["steps"].size(), 4u);
  for (const auto& step : j["steps"]) EXPECT_EQ(step["result"], "skipped") << step;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The enrolment settings' refusals are refusals too, with their text.
  r = RunBinary({"--certname", "n.acme.lan", "--ca-fingerprint", "12:34", "--result-file", path}, {{"TOKEN", ""}});
  EXPECT_EQ(r.exitStatus, 1);
  j = nlohmann::json::parse(testing::ReadFile(path));
  EXPECT_EQ(j["outcome"], "refused");
  EXPECT_THAT(j["error"].get<std::string>(), ::testing::StartsWith("--ca-fingerprint: invalid SHA-256 fingerprint"));

  // The network as given: the servers (the first until a probe found
  // another), the CA server, the proxy; none of them without the options.
  EXPECT_EQ(j["servers"], nlohmann::json::array({std::string(settings::kDefaultPuppetServer) + ":443"}));
  for (const char* k : {"ca_server", "ca_port", "proxy"}) EXPECT_TRUE(j[k].is_null()) << k;
  r = RunBinary({"--certname", "n.acme.lan", "--server-list", "a.acme.lan:8140,b.acme.lan", "--ca-server",
                 "ca.acme.lan", "--agent-proxy", "proxy.acme.lan:3128", "--result-file", path});
  EXPECT_EQ(r.exitStatus, 0);  // declined: standard input is at its end
  j = nlohmann::json::parse(testing::ReadFile(path));
  EXPECT_EQ(j["outcome"], "declined");
  EXPECT_EQ(j["server"], "a.acme.lan");
  EXPECT_EQ(j["port"], 8140);
  EXPECT_EQ(j["servers"], nlohmann::json::array({"a.acme.lan:8140", "b.acme.lan:443"}));
  EXPECT_EQ(j["ca_server"], "ca.acme.lan");
  EXPECT_EQ(j["ca_port"], 8140);
  EXPECT_EQ(j["proxy"], "http://proxy.acme.lan:3128");
}

TEST(Command, ResultFileWhereNoneCanBe) {
  testing::TempDir dir;
  for (const auto& [given, why] : std::vector<std::pair<std::string, std::string>>{
           {(dir.path() / "no/such/r.json").string(), "the directory " + (dir.path() / "no/such").string() +
                                                         " does not exist"},
           {dir.path().string(), "is a directory"}}) {
    auto r = RunBinary({"--certname", "n.acme.lan", "--result-file", given}, {{"TOKEN", ""}});
    EXPECT_EQ(r.exitStatus, 1) << given;
    EXPECT_EQ(r.out, "") << "refused before the banner";
    EXPECT_THAT(r.err, HasSubstr(" ERROR --result-file " + given + ": " + why + "\n"));
  }
}

TEST(Command, CertnameRule) {
  for (const char* ok : {"node1.acme.test", "a", "web-01_x.example", "with space", "~tilde"}) {
    EXPECT_FALSE(CheckCertname(ok)) << ok;
  }
  for (const char* bad : {"Node1.acme.test", "a/b", "caf\xc3\xa9.example", "tab\there", "del\x7f"}) {
    EXPECT_TRUE(CheckCertname(bad)) << bad;
  }
}

TEST(Command, WaitForCertDurations) {
  const std::vector<std::pair<std::string, int>> good = {
      {"90s", 90}, {"10m", 600}, {"1h", 3600}, {"1m30s", 90}, {"0", 0}, {"45", 45}, {"0s", 0}, {"3600", 3600}};
  for (const auto& [in, want] : good) {
    auto got = ParseWaitForCert(in);
    ASSERT_TRUE(got) << in << ": " << got.error().Message();
    EXPECT_EQ(*got, want) << in;
  }
  for (const char* bad : {"", "s", "1d", "90 s", "-5s", "1h1s", "3601", "10m5", "99999999999s", "1.5m"}) {
    auto got = ParseWaitForCert(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().Message(), "invalid --wait-for-cert " + text::Quote(bad) +
                                         ": give a duration such as 90s, 10m or 1h, at most 1h");
  }
}

TEST(Command, EnvironmentChoice) {
  struct Case {
    std::string flag;
    std::optional<std::string> env;
    std::string want;
  } cases[] = {
      {"", std::nullopt, "master"},
      {"", "", "master"},
      {"", "production", "production"},
      {"feature_1", "production", "feature_1"},
  };
  for (const auto& c : cases) {
    env::Scoped e("OPENVOX_ENVIRONMENT", c.env);
    EXPECT_EQ(ChooseEnvironment(c.flag), c.want) << c.flag;
  }
}

}  // namespace
}  // namespace fenwarde::command
