/*
 * Checks how an agent is recognised, from the text of its puppet.conf up to the whole Detect call.
 * The parsing tests pass text straight to the parser and compare the resolved values. The Inspect
 * tests build a host's files in a temporary directory and name the package themselves, so no
 * package query takes part. The Detect tests add an os-release file, which picks the package tool,
 * and a runner that answers that tool's query from a table. The environment outranks os-release,
 * so those tests unset ID and ID_LIKE before calling Detect.
 */
#include "internal/agentinfo/agentinfo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>

#include "internal/certs/fingerprint.h"
#include "internal/core/dryrun.h"
#include "internal/core/env.h"
#include "tests/support/support.h"

namespace fenwarde::agentinfo {
namespace {

using fenwarde::testing::TempDir;
using pkgtool::kDpkgQuery;
using pkgtool::kGemQuery;
using pkgtool::kOpkgQuery;
using pkgtool::kRpmQuery;

// Answers each query from a table and records what was asked.
class AnsweringRunner final : public shell::Runner {
 public:
  // Keyed by the exact query line: a query that differs by one character finds no entry and gets
  // the untouched default Result.
  std::map<std::string, std::pair<std::string, int>> answers;  // line -> output, exit code
  std::vector<std::string> asked;
  // Stays true once a single Capture has run while dryrun::MayRun() said no, so one check at the
  // end covers all the queries.
  bool refusedInDryRun = false;

  // Records the line before looking it up, so unanswered queries show up in asked too.
  shell::Result Capture(std::string_view line) override {
    asked.emplace_back(line);
    refusedInDryRun = refusedInDryRun || !dryrun::MayRun();
    shell::Result r;
    if (auto it = answers.find(std::string(line)); it != answers.end()) {
      r.Output = it->second.first;
      r.ExitCode = it->second.second;
      // A failing query keeps its output beside the error: the rpm answer in ByDistribution exits
      // 1 and its rows must still be used.
      if (r.ExitCode != 0) r.Err = Error("exit status " + std::to_string(r.ExitCode));
    }
    return r;
  }
  // Quiet and Run record nothing, so asked lists Capture's queries alone.
  shell::Result Quiet(std::string_view) override { return {}; }
  shell::Result Run(std::string_view) override { return {}; }
};

// Parts compare as numbers, not text: 3 is below 28, though "3" sorts after "2". What follows the
// leading numbers is ignored, so a ~rc1 equals its release, and an empty version is below a real
// one. The results are compared exactly: returning the difference 10 - 1 = 9 for the second case
// would satisfy the header but fail here.
TEST(Versions, Compare) {
  const std::vector<std::tuple<std::string, std::string, int>> cases = {
      {"8.28.1", "8.28.1", 0},  {"8.28.10", "8.28.1", 1}, {"8.3.0", "8.28.1", -1},
      {"9", "8.28.1", 1},       {"7.23.0", "8", -1},      {"8.28.1~rc1", "8.28.1", 0},
      {"", "8.28.1", -1},
  };
  for (const auto& [a, b, want] : cases) EXPECT_EQ(CompareVersions(a, b), want) << a << " vs " << b;
  EXPECT_EQ(MajorOf("7.23.0"), 7);
  // The 0 matters to UpgradeAvailable(): a version without a leading number can't pass its Major()
  // >= 7.
  EXPECT_EQ(MajorOf("x"), 0);
}

// Each text isolates one step of the resolution. [agent] beats [main] whichever comes first in the
// file; a server_list in [main] still beats a server in [agent]; a port in the list's first entry
// is used, and serverport fills in when the entry has none. A line before the first section counts
// for the agent, while a [server] section does not, which leaves the default puppet:8140.
TEST(PuppetConf, Server) {
  const std::vector<std::pair<std::string, Server>> cases = {
      {"[main]\nserver = old.example\n", {"old.example", 8140}},
      {"[main]\nserver=old.example\n[agent]\nserver = agent.example\n", {"agent.example", 8140}},
      {"[agent]\nserver = agent.example\n[main]\nserver = main.example\n", {"agent.example", 8140}},
      {"[main]\nserver = s.example\nserver_list = a.example:8141, b.example\n", {"a.example", 8141}},
      // server_list, wherever it is set, before server (the agent's resolvers).
      {"[agent]\nserver = s.example\n[main]\nserver_list = l.example\nserverport = 443\n", {"l.example", 443}},
      {"[main]\nmasterport = 8443\n[agent]\nserver = p.example\n", {"p.example", 8443}},
      {"[main]\nmasterport = 8443\nserverport = 9000\nserver = p.example\n", {"p.example", 9000}},
      {"[server]\nserver = not-for-agents.example\n", {"puppet", 8140}},
      {"# server = commented.example\n[main]\ncertname = n\n", {"puppet", 8140}},
      {"", {"puppet", 8140}},
      {"[main]\r\n  server =  crlf.example \r\n", {"crlf.example", 8140}},
      {"server = before.sections.example\n", {"before.sections.example", 8140}},
  };
  for (const auto& [conf, want] : cases) EXPECT_EQ(AgentServer(ParsePuppetConf(conf)), want) << conf;
}

// environment is set three times: [main]'s production loses to [agent], and there the later web
// replaces staging. The certname under [user] must not reach the agent's lookup.
TEST(PuppetConf, AgentValues) {
  PuppetConf c = ParsePuppetConf(
      "[main]\ncertname = main.example\nenvironment = production\nlogdir = /var/log/puppet\n"
      "[agent]\nenvironment = staging\nenvironment = web\n[user]\ncertname = user.example\n");
  EXPECT_EQ(c.Agent("certname"), "main.example");
  EXPECT_EQ(c.Agent("environment"), "web");
  EXPECT_EQ(c.Agent("server"), std::nullopt);
  // Overridden lines and foreign sections are kept: 3 from [main], 2 from [agent], 1 from [user],
  // so the last has index 5.
  ASSERT_EQ(c.settings.size(), 6u);
  EXPECT_EQ(c.settings[5], (Setting{"user", "certname", "user.example"}));
}

// An empty list means that everything in the file is carried over. A key is carried only from
// [main] or [agent]: server under [master] is reported although the same key in [main] is not.
// report, set twice, is listed once, and pluginsync gets a note after its name.
TEST(PuppetConf, SettingsCarriedOrDropped) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"[main]\ncertname = n\nserver = s\nmasterport = 8140\n[agent]\nenvironment = web\n", {}},
      {"[main]\nlogdir = /var/log/puppet\nvardir = /var/lib/puppet\nssldir = $vardir/ssl\n"
       "[agent]\nruninterval = 1h\nserver = s\n",
       {"[main] logdir", "[main] vardir", "[main] ssldir", "[agent] runinterval"}},
      {"[agent]\nserver_list = a.example:8140,b.example\nca_server = ca.example\nca_port = 8141\n"
       "http_proxy_host = proxy.example\nhttp_proxy_port = 3128\n",
       {}},
      {"[master]\nserver = x\n[user]\ncertname = u\n[main]\nreport = true\nreport = false\n",
       {"[master] server", "[user] certname", "[main] report"}},
      {"[agent]\npluginsync = true\nruninterval = 30m\n",
       {"[agent] pluginsync (deprecated since agent 7)", "[agent] runinterval"}},
  };
  for (const auto& [conf, want] : cases) EXPECT_EQ(SettingsNotCarried(ParsePuppetConf(conf)), want) << conf;
}

TEST(SSLFiles, AgentModes) {
  auto files = SSLFiles("node5.acme.test");
  ASSERT_EQ(files.size(), 6u);
  EXPECT_EQ(files[0].path, "private_keys/node5.acme.test.pem");
  EXPECT_EQ(files[0].mode, 0640u);
  // Starts at 1 because the private key, at index 0, is the one file that others may not read.
  for (std::size_t i = 1; i < files.size(); ++i) EXPECT_EQ(files[i].mode, 0644u) << files[i].path;
  EXPECT_EQ(SSLDirectories().front().mode, 0771u);
}

// A host laid out under a temporary root.
struct Host {
  // Declared before options, whose paths the constructor builds from this directory.
  TempDir dir;
  Options options;
  // Each Host has its own CA; enrol signs with it and writes it as ca.pem, so the CA fingerprint
  // can be checked against this member.
  fenwarde::testing::KeyPair ca = fenwarde::testing::MakeCA("Puppet CA: puppet.acme.test");

  // Redirects every field of Paths. A field left at its default would make the tests read the real
  // machine's files, so a new one needs its line here. No file is created: a fresh Host has no
  // agent program.
  Host() {
    Paths& p = options.paths;
    std::string r = dir.path().string();
    p.osRelease = r + "/etc/os-release";
    p.aioProgram = r + "/opt/puppetlabs/puppet/bin/puppet";
    p.aioConfDir = r + "/etc/puppetlabs/puppet";
    p.aioSSLDir = r + "/etc/puppetlabs/puppet/ssl";
    p.distProgram = r + "/usr/bin/puppet";
    p.distConfDir = r + "/etc/puppet";
    p.distSSLDir = r + "/var/lib/puppet/ssl";
    p.aioVarDir = r + "/opt/puppetlabs/puppet/cache";
    p.distVarDir = r + "/var/cache/puppet";
    options.pinnedVersion = "8.28.1";
    // Mixed case on purpose: Layouts expects host.acme.test, so detection has to lower the name
    // before it looks for the key.
    options.fqdn = [] { return std::string("Host.Acme.Test"); };
  }
  std::string path(const std::string& rel) const { return (dir.path() / rel).string(); }
  void file(const std::string& rel, const std::string& content) const { dir.Write(rel, content); }
  // The agent's certificate and key for `name`, and the CA, in `ssl`.
  std::string enrol(const std::string& ssl, const std::string& name) const {
    // ssl is relative to the temporary root, unlike Agent::sslDir, which is absolute; the checks
    // therefore compare with path(ssl).
    fenwarde::testing::CertOptions o;
    o.commonNames = {name};
    auto cert = fenwarde::testing::MakeCert(o, &ca);
    file(ssl + "/certs/" + name + ".pem", cert.certPem);
    // The file name carries meaning: without a certname in puppet.conf, the agent's name is found
    // from the keys in this directory.
    file(ssl + "/private_keys/" + name + ".pem", cert.keyPem);
    file(ssl + "/certs/ca.pem", ca.certPem);
    // Returned so that a test can compare it with the certificateSHA256 that detection reads back
    // from the file.
    return *certs::CertificateFingerprint(cert.certPem);
  }
};

TEST(Inspect, Layouts) {
  // Debian's agent: /usr/bin/puppet, /etc/puppet, /var/lib/puppet/ssl.
  {
    // Each block builds its own Host, so files of one layout can't influence the next. The package
    // name puppet-agent also appears below with the all-in-one layout, so the name alone doesn't
    // settle the layout.
    Host h;
    h.file("usr/bin/puppet", "#!/usr/bin/ruby\n");
    h.file("etc/puppet/puppet.conf", "[main]\nserver = puppet.acme.test\n[agent]\nenvironment = web\n");
    std::string fp = h.enrol("var/lib/puppet/ssl", "host.acme.test");
    Agent a = Inspect({"puppet-agent", "7.23.0-1+deb12u1", "7.23.0"}, false, h.options);
    EXPECT_EQ(a.product, Product::Puppet);
    EXPECT_EQ(a.layout, Layout::Distribution);
    EXPECT_TRUE(a.Installed());
    // False because only an OpenVox agent is compared with the pinned version, not because 7.23.0
    // is older.
    EXPECT_FALSE(a.PinnedOrNewer());
    EXPECT_EQ(a.sslDir, h.path("var/lib/puppet/ssl"));
    EXPECT_EQ(a.enrolment.certname, "host.acme.test");  // the FQDN, lower case, whose key is there
    EXPECT_EQ(a.enrolment.certificateSHA256, fp);
    EXPECT_EQ(a.enrolment.caSHA256, *certs::CertificateFingerprint(h.ca.certPem));
    EXPECT_EQ(a.enrolment.environment, "web");
    EXPECT_EQ(a.Summary(),
              "Puppet agent 7.23.0 (package puppet-agent, the distribution's layout), enrolled as host.acme.test "
              "with puppet.acme.test");
  }
  // The Red Hat family's puppet without /var/lib/puppet/ssl: $confdir/ssl.
  {
    Host h;
    h.file("usr/bin/puppet", "");
    h.file("etc/puppet/puppet.conf", "[main]\ncertname = web1.acme.test\nserver = p.acme.test\nmasterport = 443\n");
    // /var/lib/puppet/ssl is never created here, which is what sends detection to the ssl
    // directory under /etc/puppet.
    h.enrol("etc/puppet/ssl", "web1.acme.test");
    Agent a = Inspect({"puppet", "7.29.1-1.el8", "7.29.1"}, false, h.options);
    EXPECT_EQ(a.sslDir, h.path("etc/puppet/ssl"));
    EXPECT_TRUE(a.enrolment.Enrolled());
    EXPECT_EQ(a.Summary(),
              "Puppet agent 7.29.1 (package puppet, the distribution's layout), enrolled as web1.acme.test with "
              "p.acme.test:443");
  }
  // An ssldir written with $vardir: the agent's default vardir, or the one
  // puppet.conf sets.
  for (const auto& [vardir, ssl] : {std::pair<std::string, std::string>{"", "var/cache/puppet/ssl"},
                                    {"srv/puppet", "srv/puppet/ssl"}}) {
    Host h;
    h.file("usr/bin/puppet", "");
    // Added after the ssldir line, so $vardir can be expanded only once the whole file has been
    // read.
    std::string setting = vardir.empty() ? "" : "vardir = " + h.path(vardir) + "\n";
    h.file("etc/puppet/puppet.conf", "[main]\ncertname = v.acme.test\nssldir = $vardir/ssl\n" + setting);
    std::string fp = h.enrol(ssl, "v.acme.test");
    Agent a = Inspect({"puppet-agent", "7.23.0-1+deb12u1", "7.23.0"}, false, h.options);
    EXPECT_EQ(a.sslDir, h.path(ssl)) << vardir;
    EXPECT_EQ(a.enrolment.certificateSHA256, fp) << vardir;
  }
  // A distribution's puppet that keeps the upstream directories.
  {
    Host h;
    h.file("usr/bin/puppet", "");
    // With no /etc/puppet/puppet.conf, the configuration and SSL directory are taken from the
    // upstream place, yet the layout stays Distribution.
    h.file("etc/puppetlabs/puppet/puppet.conf", "[main]\ncertname = up.acme.test\nserver = p.acme.test\n");
    std::string fp = h.enrol("etc/puppetlabs/puppet/ssl", "up.acme.test");
    Agent a = Inspect({"puppet", "8.10.0-1.fc41", "8.10.0"}, false, h.options);
    EXPECT_EQ(a.layout, Layout::Distribution);
    EXPECT_EQ(a.sslDir, h.path("etc/puppetlabs/puppet/ssl"));
    EXPECT_EQ(a.enrolment.certificateSHA256, fp);
  }
  // Puppet's all-in-one agent: one key of another name, a pending request.
  {
    Host h;
    h.file("opt/puppetlabs/puppet/bin/puppet", "");
    fenwarde::testing::CertOptions o;
    o.commonNames = {"old-name.acme.test"};
    auto cert = fenwarde::testing::MakeCert(o, &h.ca);
    // Only the key is written, not the certificate, so Enrolled() is false. There is no
    // puppet.conf and no key for host.acme.test, so the name comes from the only key and the
    // server falls back to "puppet".
    h.file("etc/puppetlabs/puppet/ssl/private_keys/old-name.acme.test.pem", cert.keyPem);
    Agent a = Inspect({"puppet-agent", "7.28.0-1jammy", "7.28.0"}, false, h.options);
    EXPECT_EQ(a.layout, Layout::AllInOne);
    EXPECT_EQ(a.enrolment.certname, "old-name.acme.test");
    EXPECT_EQ(a.enrolment.server, "puppet");
    EXPECT_FALSE(a.enrolment.Enrolled());
    EXPECT_EQ(a.Summary(), "Puppet agent 7.28.0 (package puppet-agent, the all-in-one layout), not enrolled");
  }
  // OpenVox at the pinned version and newer; an older major.
  {
    Host h;
    h.file("opt/puppetlabs/puppet/bin/puppet", "");
    // Compared by the upstream version: 8.28.1 gives 0 and 8.30.0 a positive number, and both
    // count. The package release, such as -1.el9, plays no part.
    EXPECT_TRUE(Inspect({"openvox-agent", "8.28.1-1+ubuntu22.04", "8.28.1"}, false, h.options).PinnedOrNewer());
    EXPECT_TRUE(Inspect({"openvox-agent", "8.30.0-1.el9", "8.30.0"}, false, h.options).PinnedOrNewer());
    Agent old = Inspect({"openvox-agent", "7.36.0-1.el9", "7.36.0"}, false, h.options);
    EXPECT_FALSE(old.PinnedOrNewer());
    EXPECT_EQ(old.Major(), 7);
  }
  // Which agents the install upgrades in place: an older OpenVox, 7 or
  // later, that can run; on Turris OS its gem, not a package of opkg.
  {
    Host h;
    h.file("opt/puppetlabs/puppet/bin/puppet", "");
    struct row {
      InstalledPackage package;
      bool gem, opkg, want;
    };
    // The first three rows meet every condition. Each later row breaks one: same version, newer
    // version, opkg package, major below 7, not OpenVox. In the first, 8.10.0 is older than 8.28.1
    // because 10 < 28.
    const row rows[] = {
        {{"openvox-agent", "8.10.0-1+ubuntu22.04", "8.10.0"}, false, false, true},
        {{"openvox-agent", "7.34.0-1.el9", "7.34.0"}, false, false, true},
        {{"openvox", "8.10.0", "8.10.0"}, true, false, true},
        {{"openvox-agent", "8.28.1-1.el9", "8.28.1"}, false, false, false},
        {{"openvox-agent", "8.30.0-1.el9", "8.30.0"}, false, false, false},
        {{"openvox-agent", "8.10.0-1", "8.10.0"}, false, true, false},
        {{"openvox-agent", "6.0.0-1", "6.0.0"}, false, false, false},
        {{"puppet-agent", "7.28.0-1jammy", "7.28.0"}, false, false, false},
    };
    for (const auto& r : rows) {
      Agent a = Inspect(r.package, r.gem, h.options);
      // Inspect takes no opkg argument, so the flag is set afterwards; UpgradeAvailable() works
      // from the fields at the time of the call and sees it.
      a.opkg = r.opkg;
      EXPECT_EQ(a.UpgradeAvailable(), r.want) << r.package.name << " " << r.package.version << " opkg " << r.opkg;
    }
    Options unpinned = h.options;
    // Without a pinned version againstPinned stays empty, and both OlderThanPinned() and
    // PinnedOrNewer() are false.
    unpinned.pinnedVersion.clear();
    EXPECT_FALSE(Inspect(rows[0].package, false, unpinned).UpgradeAvailable()) << "nothing pinned";
    Host gone;  // no program: cannot run
    EXPECT_FALSE(Inspect(rows[0].package, false, gone.options).UpgradeAvailable());
  }
  // A package whose program was diverted away.
  {
    Host h;
    Agent a = Inspect({"puppet-agent", "7.23.0-1+deb12u1", "7.23.0"}, false, h.options);
    EXPECT_FALSE(a.Installed());
  }
}

TEST(Detect, ByDistribution) {
  Host h;
  h.file("etc/os-release", "ID=rocky\nID_LIKE=\"rhel centos fedora\"\n");
  h.file("opt/puppetlabs/puppet/bin/puppet", "");
  h.file("usr/bin/puppet", "");
  // A value set in the environment would win over the os-release file above and could select
  // another package tool.
  env::Scoped unsetID("ID", std::nullopt);
  env::Scoped unsetLike("ID_LIKE", std::nullopt);
  AnsweringRunner runner;
  // rpm exits nonzero when one of the packages asked for is missing, so the exit code can't mean
  // that nothing was found. The last line is a message, not a row, and must be skipped. Version
  // and release come in separate columns and are joined as 7.34.0-1.el9.
  runner.answers[std::string(kRpmQuery)] = {
      "puppet\t7.29.1\t1.el9\npuppet-agent\t7.34.0\t1.el9\npackage openvox-agent is not installed\n", 1};
  // The dry run covers Detect alone and is ended before the checks, so it doesn't carry over into
  // later tests.
  dryrun::Begin();
  Agent a = Detect(runner, h.options);
  dryrun::EndForTesting();
  // Exactly one query: on an rpm host neither another package database nor the gems are asked.
  EXPECT_EQ(runner.asked, std::vector<std::string>{std::string(kRpmQuery)});
  EXPECT_FALSE(runner.refusedInDryRun);
  // puppet-agent wins over puppet.
  EXPECT_EQ(a.package, "puppet-agent");
  EXPECT_EQ(a.version, "7.34.0-1.el9");
  EXPECT_EQ(a.layout, Layout::AllInOne);
}

// A package its tool left half installed (an apt remove or an upgrade cut
// short) is there: its program runs, the uninstall must remove it and the
// install must install it whole again. Only "config-files" and
// "not-installed" are packages that are gone.
TEST(Detect, APackageLeftHalfInstalledIsThere) {
  // The third word of the status decides; deinstall or install before it does not. The expected
  // value has three forms: nullopt for a package that is gone, an empty string for one installed
  // whole, otherwise the state to report. triggers-pending counts as whole.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"deinstall reinstreq half-installed", "half-installed"},
      {"install ok half-configured", "half-configured"},
      {"install ok unpacked", "unpacked"},
      {"install ok triggers-pending", ""},
      {"install ok installed", ""},
      {"deinstall ok config-files", std::nullopt},
      {"unknown ok not-installed", std::nullopt},
  };
  for (const auto& [status, state] : cases) {
    Host h;
    h.file("etc/os-release", "ID=ubuntu\n");
    // The program exists in every case, so Installed() can differ only through dpkg's state.
    h.file("opt/puppetlabs/puppet/bin/puppet", "");
    env::Scoped unsetID("ID", std::nullopt);
    env::Scoped unsetLike("ID_LIKE", std::nullopt);
    AnsweringRunner runner;
    runner.answers[std::string(kDpkgQuery)] = {"openvox-agent\t8.28.1-1+ubuntu22.04\t" + status + "\n", 0};
    Agent a = Detect(runner, h.options);
    EXPECT_EQ(a.Installed(), state.has_value()) << status;
    if (!state) continue;
    EXPECT_EQ(a.packageState, *state) << status;
    EXPECT_EQ(a.Whole(), state->empty()) << status;
    // The upstream 8.28.1 is what remains of the package version without -1+ubuntu22.04.
    EXPECT_EQ(a.Package(), (InstalledPackage{"openvox-agent", "8.28.1-1+ubuntu22.04", "8.28.1", *state})) << status;
  }
}

// The host's identity as the host check loads it: a variable already in
// the environment (even empty) wins, each on its own; the rest from the
// file.
TEST(Detect, HostIdentity) {
  TempDir dir;
  dir.Write("os-release", "ID=rocky\nID_LIKE=\"rhel centos fedora\"\nVERSION_ID=\"9.4\"\n");
  std::string path = (dir.path() / "os-release").string();
  {
    // The inner block ends these settings before the same variables are set differently below.
    env::Scoped id("ID", std::nullopt), like("ID_LIKE", std::nullopt), version("VERSION_ID", std::nullopt),
        codename("UBUNTU_CODENAME", std::nullopt);
    pkgtool::Identity got = HostIdentity(path);
    EXPECT_EQ(got.id, "rocky");
    EXPECT_EQ(got.idLike, "rhel centos fedora");
    EXPECT_EQ(got.versionID, "9.4");
    // Set in neither place, it is nullopt, which is distinct from a variable set to an empty
    // string.
    EXPECT_EQ(got.ubuntuCodename, std::nullopt);
  }
  // Mixes both sources: ID and the codename come from the environment, ID_LIKE from the file, and
  // the empty VERSION_ID hides the file's 9.4.
  env::Scoped id("ID", "ubuntu"), like("ID_LIKE", std::nullopt), version("VERSION_ID", ""),
      codename("UBUNTU_CODENAME", "jammy");
  pkgtool::Identity got = HostIdentity(path);
  EXPECT_EQ(got.id, "ubuntu");
  EXPECT_EQ(got.idLike, "rhel centos fedora");
  EXPECT_EQ(got.versionID, "");
  EXPECT_EQ(got.ubuntuCodename, "jammy");
  // No file: the environment alone.
  EXPECT_EQ(HostIdentity((dir.path() / "none").string()).idLike, "");
}

TEST(Detect, TurrisGems) {
  Host h;
  h.file("etc/os-release", "ID=turrisos\n");
  env::Scoped unsetID("ID", std::nullopt);
  env::Scoped unsetLike("ID_LIKE", std::nullopt);
  AnsweringRunner runner;
  // The opkg answer lists a package but no agent, which is what makes detection go on to the gems.
  runner.answers[std::string(kOpkgQuery)] = {"ruby - 3.1.2-1\n", 0};
  runner.answers[std::string(kGemQuery)] = {"openvox (8.28.1)\n", 0};
  Agent a = Detect(runner, h.options);
  // The order is part of the check: opkg first, then gem.
  EXPECT_EQ(runner.asked, (std::vector<std::string>{std::string(kOpkgQuery), std::string(kGemQuery)}));
  EXPECT_EQ(a.Describe(), "OpenVox agent 8.28.1 (gem openvox, the all-in-one layout)");
  // Holds although no program file was written: the comparison needs only the version, while
  // Installed() would be false here.
  EXPECT_TRUE(a.PinnedOrNewer());
}

TEST(Detect, NothingFound) {
  Host h;
  h.file("etc/os-release", "ID=ubuntu\n");
  env::Scoped unsetID("ID", std::nullopt);
  env::Scoped unsetLike("ID_LIKE", std::nullopt);
  AnsweringRunner runner;  // dpkg-query answers nothing
  EXPECT_FALSE(Detect(runner, h.options).Installed());
  // An empty answer ends the search on a dpkg host; the gem query belongs to Turris OS.
  EXPECT_EQ(runner.asked, std::vector<std::string>{std::string(kDpkgQuery)});
}

}  // namespace
}  // namespace fenwarde::agentinfo
