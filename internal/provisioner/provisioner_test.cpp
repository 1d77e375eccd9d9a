/*
 * Checks the provisioner from outside: which commands ProvisionPuppet runs, in what order, which
 * package it asks the repository for, and what error or note comes back. A test sets the host's
 * identity through environment variables, builds a fixture (local HTTPS server, download
 * directory, recording runner, service, provisioner), adjusts the provisioner's fields or seams,
 * calls ProvisionPuppet, and then compares the recorded commands and requests with a table. The
 * identity and the fixture have to be alive during that call, and each case builds new ones so
 * that nothing recorded carries over. Two tests let the lines reach fake tools on PATH instead, to
 * cover word splitting and the managed path through bash. The later tests play out the package
 * manager's lock with a second process that holds it.
 */
#include "internal/provisioner/provisioner.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/env.h"
#include "internal/interrupt/interrupt.h"
#include "internal/plan/plan.h"
#include "internal/puppet/testing.h"
#include "internal/rpc/logserver.h"
#include "tests/support/https_server.h"
#include "tests/support/lockholder.h"
#include "tests/support/support.h"

namespace fenwarde::provisioner {
namespace {

// Downloads make one attempt: a failure shows at once. The agent's files in
// `dir`.
puppet::Seams singleAttempt(const std::filesystem::path& dir) {
  // No delays between attempts means no further attempts, so a 404 or a refused connection comes
  // back without a pause.
  puppet::Seams s;
  s.downloadRetry.delays = {};
  // The provisioner looks for the package tool's copies beside this path, so it must lie in the
  // test's own directory and not in the host's configuration.
  s.paths.puppetConf = (dir / "puppet.conf").string();
  return s;
}

namespace fs = std::filesystem;
using fenwarde::testing::HttpsServer;
using fenwarde::testing::ReadFile;
using fenwarde::testing::TempDir;
using fenwarde::testing::TestPKI;
using puppet::testing::RecordingRunner;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::StartsWith;

using Opt = std::optional<std::string>;

// The host identity of one case: ID, VERSION_ID, UBUNTU_CODENAME.
struct hostIdentity {
  // An absent value stands for a variable that is not set, which is a case of its own: without
  // UBUNTU_CODENAME the Debian family is refused. The object must be created before
  // ProvisionPuppet is called and live until it returns, since the host is recognised from the
  // environment.
  hostIdentity(Opt id, Opt versionID, Opt codename)
      : id_("ID", std::move(id)), version_("VERSION_ID", std::move(versionID)),
        codename_("UBUNTU_CODENAME", std::move(codename)) {}
  // Members and not locals of the constructor, so that the three settings last as long as the host
  // identity does.
  env::Scoped id_, version_, codename_;
};

// A local HTTPS repository trusted through SSL_CERT_FILE, a download
// directory, and a provisioner whose opensource service runs `runner`.
struct fixture {
  // A runner passed as `r` takes the recorder's place in the service; the recorder then stays
  // empty, and the test has to look elsewhere for what ran. `script` decides the result of each
  // recorded command and is of use only without `r`.
  explicit fixture(std::shared_ptr<shell::Runner> r = nullptr, RecordingRunner::Script script = {})
      : recorder(std::make_shared<RecordingRunner>(std::move(script))) {
    // The same answer serves whatever path is asked for, so a wrong path does not fail the
    // download: the tests have to compare requested() with the path they expect.
    repo.Reply(200, "package bytes", "application/octet-stream");
    config::Config cfg;
    cfg.Certname = "node-1.example.com";
    cfg.OpenvoxServer = "puppet.example.com";
    cfg.Opensource = true;
    // The members are complete before this body runs, so conf.path() exists already, although the
    // service is set only here.
    service = std::make_shared<puppet::Service>(
        puppet::NewServiceWith(nullptr, r ? r : recorder, cfg, std::nullopt, singleAttempt(conf.path())));
    Seams seams;
    seams.repositoryBaseURL = repo.URL();
    seams.downloadDir = dl.path().string();
    // A fixed machine keeps the expected file names the same on whatever machine the tests run;
    // the architecture test replaces it.
    seams.machine = [] { return "x86_64"; };
    // Filled in the order of the fields: no API client, the service, the seams. The rest keeps its
    // defaults, which describe a fresh host: no agent installed, nothing to replace, nobody told
    // of notes or lock waits.
    prov = Provisioner{nullptr, service, seams};
  }
  // The paths the repository was asked for.
  std::vector<std::string> requested() const {
    std::vector<std::string> out;
    for (const auto& r : repo.Requests()) out.push_back(r.path);
    return out;
  }
  // Where a downloaded package is expected: the file keeps its repository name, directly in the
  // download directory.
  std::string local(const std::string& name) const { return (dl.path() / name).string(); }

  // The order of these members matters, because they are built from top to bottom: the server and
  // the trust setting both take the certificates from `pki`, so it has to come first.
  TestPKI pki;
  HttpsServer repo{pki};
  env::Scoped trust{"SSL_CERT_FILE", pki.caFile().string()};
  // The four proxy variables are cleared in both spellings; one set in the developer's or build
  // machine's environment could send the request for the local server elsewhere.
  env::Scoped p1{"HTTPS_PROXY", std::nullopt};
  env::Scoped p2{"https_proxy", std::nullopt};
  env::Scoped p3{"ALL_PROXY", std::nullopt};
  env::Scoped p4{"all_proxy", std::nullopt};
  TempDir dl;
  TempDir conf;  // the agent's configuration directory
  // Shared with the service, which runs commands through it while the test reads them back from
  // here.
  std::shared_ptr<RecordingRunner> recorder;
  std::shared_ptr<puppet::Service> service;
  Provisioner prov;
};

// One host and what installing on it must do. Three tests read these rows: against the recorder,
// against fake tools, and (the first row) under bash, so a change to a row changes what each of
// them expects.
struct familyCase {
  std::string name;
  // Unset is different from empty: the RPM and Turris OS rows leave the code name unset.
  Opt id, versionID, codename;
  std::string file;  // the package file, "" when nothing is downloaded
  std::string path;  // its repository path
  std::vector<std::string> commands;  // "{file}" stands for the local file
};

const std::vector<familyCase>& familyCases() {
  // The rows show how the name is derived. The RPM families use the major release alone: 9.4 gives
  // el9, 8.10 gives el8, 15.6 gives sles15. The Debian family goes by the code name and not by
  // VERSION_ID: Debian 13 with "resolute" gets the ubuntu26.04 package, and a code name without an
  // entry, such as "focal", leaves the release part empty ("+_amd64"). Keep Ubuntu jammy first, as
  // the bash test takes row 0.
  static const std::vector<familyCase> cases = {
      {"ubuntu jammy", "ubuntu", "22.04", "jammy", "openvox-agent_8.28.1-1+ubuntu22.04_amd64.deb",
       "/openvox/apt/pool/openvox8/o/openvox-agent/openvox-agent_8.28.1-1+ubuntu22.04_amd64.deb",
       {"apt update", "apt install -y iptables", "apt install -y {file}"}},
      {"ubuntu noble", "ubuntu", "24.04", "noble", "openvox-agent_8.28.1-1+ubuntu24.04_amd64.deb",
       "/openvox/apt/pool/openvox8/o/openvox-agent/openvox-agent_8.28.1-1+ubuntu24.04_amd64.deb",
       {"apt update", "apt install -y iptables", "apt install -y {file}"}},
      {"debian with resolute", "debian", "13", "resolute", "openvox-agent_8.28.1-1+ubuntu26.04_amd64.deb",
       "/openvox/apt/pool/openvox8/o/openvox-agent/openvox-agent_8.28.1-1+ubuntu26.04_amd64.deb",
       {"apt update", "apt install -y iptables", "apt install -y {file}"}},
      {"ubuntu unknown code name", "ubuntu", "20.04", "focal", "openvox-agent_8.28.1-1+_amd64.deb",
       "/openvox/apt/pool/openvox8/o/openvox-agent/openvox-agent_8.28.1-1+_amd64.deb",
       {"apt update", "apt install -y iptables", "apt install -y {file}"}},
      {"rhel 9.4", "rhel", "9.4", std::nullopt, "openvox-agent-8.28.1-1.el9.x86_64.rpm",
       "/openvox/yum/openvox8/el/9/x86_64/openvox-agent-8.28.1-1.el9.x86_64.rpm",
       {"yum install -y iptables", "yum install {file} -y"}},
      {"rocky 8.10", "rocky", "8.10", std::nullopt, "openvox-agent-8.28.1-1.el8.x86_64.rpm",
       "/openvox/yum/openvox8/el/8/x86_64/openvox-agent-8.28.1-1.el8.x86_64.rpm",
       {"yum install -y iptables", "yum install {file} -y"}},
      {"oracle 8.10", "ol", "8.10", std::nullopt, "openvox-agent-8.28.1-1.el8.x86_64.rpm",
       "/openvox/yum/openvox8/el/8/x86_64/openvox-agent-8.28.1-1.el8.x86_64.rpm",
       {"yum install -y iptables", "yum install {file} -y"}},
      {"centos 7", "centos", "7", std::nullopt, "openvox-agent-8.28.1-1.el7.x86_64.rpm",
       "/openvox/yum/openvox8/el/7/x86_64/openvox-agent-8.28.1-1.el7.x86_64.rpm",
       {"yum install -y iptables", "yum install {file} -y"}},
      {"sles 15.6", "sles", "15.6", std::nullopt, "openvox-agent-8.28.1-1.sles15.x86_64.rpm",
       "/openvox/sles/openvox8/15/x86_64/openvox-agent-8.28.1-1.sles15.x86_64.rpm",
       {"zypper install -y iptables", "rpm -ivh {file}"}},
      {"turris", "turrisos", "7.0", std::nullopt, "", "",
       {"opkg update", "opkg install ruby ruby-stdlib ruby-dev ruby-gems",
        "gem install -v 8.28.1 --no-document openvox"}},
  };
  return cases;
}

// Puts the local path of the package into the expected lines: "yum install {file} -y" with
// /d/a.rpm becomes "yum install /d/a.rpm -y". A line without the placeholder comes back unchanged,
// so the empty path of a gem case does no harm.
std::vector<std::string> expand(const std::vector<std::string>& commands, const std::string& file) {
  std::vector<std::string> out;
  // Taken by value, because the line is edited and the table it comes from is shared and constant.
  for (std::string c : commands) {
    // Six is the length of "{file}". The first placeholder of a line is replaced and no other,
    // which is enough as no expected line has two.
    if (auto at = c.find("{file}"); at != std::string::npos) c.replace(at, 6, file);
    out.push_back(c);
  }
  return out;
}

TEST(ProvisionPuppet, EachFamilyRunsItsCommandsInOrder) {
  for (const auto& c : familyCases()) {
    hostIdentity host(c.id, c.versionID, c.codename);
    fixture f;
    // An Error converts to true when there is one, so this asserts success; a failure ends the
    // test here and skips the remaining rows.
    ASSERT_FALSE(f.prov.ProvisionPuppet()) << c.name;
    std::string local = c.file.empty() ? "" : f.local(c.file);
    // The whole list is compared, so an additional command, a missing one or a different order
    // fails the case.
    EXPECT_EQ(f.recorder->commands(), expand(c.commands, local)) << c.name;
    if (c.file.empty()) {
      EXPECT_THAT(f.requested(), IsEmpty()) << c.name;
    } else {
      // Exactly one request: a retry or a probe before the download would show up here as a second
      // path.
      EXPECT_THAT(f.requested(), ElementsAre(c.path)) << c.name;
      EXPECT_EQ(ReadFile(local), "package bytes") << c.name;
    }
  }
}

// A migration: the old agent's package leaves in the transaction that
// installs OpenVox's, once that one is downloaded; an older OpenVox (8.x or
// 7.x) is upgraded in place, without a question of the tool's own: dpkg's
// conffile question answered, rpm's upgrade on SLES, on Turris OS the old
// gem removed once the pinned one is in.
TEST(ProvisionPuppet, ReplacesTheOldAgentInOneTransaction) {
  // `last` holds just the end of the expected commands, since the preparation before it (apt
  // update, iptables) is covered by the family table.
  struct swapCase {
    Opt id, versionID, codename;
    pkgtool::InstalledPackage old;
    std::string file;
    std::vector<std::string> last;
  };
  // Both options are needed for dpkg to ask nothing: confdef takes the default action where there
  // is one, and confold keeps the host's file where there is none.
  const std::string keep = "-o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold";
  // The fields are the package name, its full version with the release, and the agent version
  // alone. The state is left out, which stands for a package installed whole.
  const pkgtool::InstalledPackage aio{"puppet-agent", "7.34.0-1", "7.34.0"};
  const pkgtool::InstalledPackage older{"openvox-agent", "8.10.0-1", "8.10.0"};
  // How the old agent leaves differs by tool: apt takes the name with a trailing minus in the same
  // install line, yum uses swap, and rpm -U replaces it. The older OpenVox rows need no removal of
  // their own, as the new package has the same name; gems of two versions can stand side by side,
  // hence the uninstall on Turris OS.
  const std::vector<swapCase> cases = {
      {"ubuntu", "22.04", "jammy", aio, "openvox-agent_8.28.1-1+ubuntu22.04_amd64.deb",
       {"apt install -y " + keep + " {file} puppet-agent-"}},
      {"ubuntu", "22.04", "jammy", older, "openvox-agent_8.28.1-1+ubuntu22.04_amd64.deb",
       {"apt install -y " + keep + " {file}"}},
      {"rocky", "9.4", std::nullopt, {"puppet", "7.29.1-1.el9", "7.29.1"}, "openvox-agent-8.28.1-1.el9.x86_64.rpm",
       {"yum swap -y puppet {file}"}},
      {"rocky", "9.4", std::nullopt, older, "openvox-agent-8.28.1-1.el9.x86_64.rpm", {"yum install {file} -y"}},
      {"rocky", "9.4", std::nullopt, {"openvox-agent", "7.34.0-1.el9", "7.34.0"},
       "openvox-agent-8.28.1-1.el9.x86_64.rpm", {"yum install {file} -y"}},
      {"sles", "15.6", std::nullopt, aio, "openvox-agent-8.28.1-1.sles15.x86_64.rpm", {"rpm -Uvh {file}"}},
      {"sles", "15.6", std::nullopt, older, "openvox-agent-8.28.1-1.sles15.x86_64.rpm", {"rpm -Uvh {file}"}},
      {"turrisos", "7.0", std::nullopt, {"openvox", "8.10.0", "8.10.0"}, "",
       {"gem install -v 8.28.1 --no-document openvox", "gem uninstall -x -v 8.10.0 openvox"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(*c.id + " " + c.old.name + " " + c.old.version);
    hostIdentity host(c.id, c.versionID, c.codename);
    fixture f;
    f.prov.installed = c.old;
    // True for "puppet-agent" and "puppet", false for OpenVox's own names (the package and the
    // gem), which are upgraded and not replaced.
    f.prov.replace = c.old.name != "openvox-agent" && c.old.name != "openvox";
    ASSERT_FALSE(f.prov.ProvisionPuppet());
    auto commands = f.recorder->commands();
    // Without this check a shorter list would put the iterator below before the beginning of the
    // vector.
    ASSERT_GE(commands.size(), c.last.size());
    // The last commands as run: one for the package families, two on Turris OS, where the install
    // has to come before the uninstall.
    std::vector<std::string> tail(commands.end() - static_cast<long>(c.last.size()), commands.end());
    EXPECT_EQ(tail, expand(c.last, c.file.empty() ? "" : f.local(c.file)));
    if (!c.file.empty()) {
      EXPECT_EQ(ReadFile(f.local(c.file)), "package bytes") << "downloaded before the swap";
    }
  }
  // The download failing: nothing is swapped, the old agent stays.
  hostIdentity host(std::string("ubuntu"), std::string("22.04"), std::string("jammy"));
  // Outside the loop and with its own host identity, as those of the cases are gone by now.
  fixture f;
  f.prov.installed = aio;
  f.prov.replace = true;
  f.repo.Reply(404, "not here", "text/plain");
  EXPECT_TRUE(f.prov.ProvisionPuppet());
  // Looks for the name with the trailing minus, apt's mark for removal. Commands before the
  // download may have run, so the list is not expected to be empty.
  for (const auto& c : f.recorder->commands()) EXPECT_EQ(c.find("puppet-agent-"), std::string::npos) << c;
}

// An older OpenVox's gem that cannot be removed once the pinned one is in:
// the error says so, and how to remove it.
TEST(ProvisionPuppet, AnOldGemThatCannotBeRemovedIsNamed) {
  hostIdentity host(std::string("turrisos"), std::string("7.0"), std::nullopt);
  // Fails the uninstall and lets the rest succeed, so the pinned gem is in when the error arises.
  // The exit status given here is the one quoted in the message.
  fixture f(nullptr, [](std::string_view line) {
    return line.starts_with("gem uninstall") ? RecordingRunner::Exit(1) : shell::Result{};
  });
  f.prov.installed = pkgtool::InstalledPackage{"openvox", "8.10.0", "8.10.0"};
  Error err = f.prov.ProvisionPuppet();
  EXPECT_EQ(err.Message(),
            "failed to install puppet: OpenVox agent 8.28.1 is installed, but the gem of OpenVox agent 8.10.0 could "
            "not be removed (exit status 1): gem uninstall -x -v 8.10.0 openvox removes it");
  // Nothing follows the failed removal; in particular the gem that was just installed is not taken
  // out again.
  EXPECT_EQ(f.recorder->commands().back(), "gem uninstall -x -v 8.10.0 openvox");
}

// Run again on a host that has the pinned OpenVox (or a newer one): no
// download, no package command (the tools refuse to install it again:
// rpm -ivh "is already installed"; or do nothing); the reason is told.
// One its tool left half installed is installed whole again.
TEST(ProvisionPuppet, AgainOnAHostThatHasThePinnedAgent) {
  // `kept` doubles as the switch of the test: with a text, nothing may run or be downloaded;
  // without one, the install has to go through.
  struct Case {
    Opt id, versionID, codename;
    pkgtool::InstalledPackage installed;
    std::optional<std::string> kept;  // nothing: it is installed again
  };
  // The version decides, and then the state: 8.28.1 equals the pinned version and 8.30.0 is above
  // it, so both are kept, while the last row has the pinned version too but is "half-configured"
  // and therefore gets the work done.
  const std::vector<Case> cases = {
      {"ubuntu", "22.04", "jammy", {"openvox-agent", "8.28.1-1+ubuntu22.04", "8.28.1"},
       "OpenVox agent 8.28.1 is installed already (package openvox-agent 8.28.1-1+ubuntu22.04): kept, nothing "
       "downloaded or installed"},
      {"rocky", "9.4", std::nullopt, {"openvox-agent", "8.28.1-1.el9", "8.28.1"},
       "OpenVox agent 8.28.1 is installed already (package openvox-agent 8.28.1-1.el9): kept, nothing downloaded or "
       "installed"},
      {"sles", "15.6", std::nullopt, {"openvox-agent", "8.28.1-1.sles15", "8.28.1"},
       "OpenVox agent 8.28.1 is installed already (package openvox-agent 8.28.1-1.sles15): kept, nothing downloaded "
       "or installed"},
      {"turrisos", "7.0", std::nullopt, {"openvox", "8.28.1", "8.28.1"},
       "OpenVox agent 8.28.1 is installed already (gem openvox 8.28.1): kept, nothing downloaded or installed"},
      {"sles", "15.6", std::nullopt, {"openvox-agent", "8.30.0-1.sles15", "8.30.0"},
       "OpenVox agent 8.30.0-1.sles15 is newer than the pinned 8.28.1: kept, nothing installed"},
      {"ubuntu", "22.04", "jammy", {"openvox-agent", "8.28.1-1+ubuntu22.04", "8.28.1", "half-configured"},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(*c.id + " " + c.installed.version + " " + c.installed.state);
    hostIdentity host(c.id, c.versionID, c.codename);
    fixture f;
    f.prov.installed = c.installed;
    // Asked directly as well as through ProvisionPuppet, so that the reason shown to a person and
    // the decision not to act cannot drift apart.
    EXPECT_EQ(f.prov.Kept(), c.kept);
    ASSERT_FALSE(f.prov.ProvisionPuppet());
    if (c.kept) {
      EXPECT_THAT(f.recorder->commands(), IsEmpty());
      EXPECT_THAT(f.requested(), IsEmpty());
    } else {
      // The command is the one of an upgrade in place, with dpkg's question answered, and not the
      // plain install of a fresh host, because a package is there already.
      EXPECT_EQ(f.recorder->commands().back(),
                "apt install -y -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold " +
                    f.local("openvox-agent_8.28.1-1+ubuntu22.04_amd64.deb"));
    }
  }
}

// The package tool's own copy of puppet.conf, which it leaves when the file
// was changed on the host, goes: the installer writes puppet.conf whole.
// What it saved of a removed package's (.rpmsave) stays.
TEST(ProvisionPuppet, NoCopyOfThePackagesConfigurationIsLeft) {
  struct Case {
    Opt id, versionID, codename;
    std::string copy;
  };
  const pkgtool::InstalledPackage aio{"puppet-agent", "7.34.0-1", "7.34.0"};
  const pkgtool::InstalledPackage older{"openvox-agent", "8.10.0-1", "8.10.0"};
  for (const Case& c : {Case{"rocky", "9.4", std::nullopt, ".rpmnew"}, Case{"sles", "15.6", std::nullopt, ".rpmnew"},
                        Case{"ubuntu", "22.04", "jammy", ".dpkg-dist"}}) {
    // A swap, an upgrade in place.
    for (const auto& installed : {aio, older}) {
      SCOPED_TRACE(*c.id + " " + installed.name);
      hostIdentity host(c.id, c.versionID, c.codename);
      // Declared before the fixture because the script captures it by reference, and filled after
      // it, because the path is known only once the fixture has made its directory. No command
      // runs in between.
      std::string conf;
      fixture f(nullptr, [&](std::string_view line) {
        // As the real tools do when the file was changed on the host.
        if (line.find("openvox-agent") != std::string_view::npos) {
          // The package command is the one that names openvox-agent; the preparation (apt update,
          // iptables) does not, so the copy appears when the package is installed and not earlier.
          fenwarde::testing::WriteFile(conf + c.copy, "[main]\n");
        }
        return shell::Result{};
      });
      conf = f.service->seams.paths.puppetConf;
      fenwarde::testing::WriteFile(conf, "[main]\nserver = puppet.example.com\n");
      // A file beside the copies that must survive, which shows that removal goes by the listed
      // suffixes and not by everything that starts with puppet.conf.
      fenwarde::testing::WriteFile(conf + ".rpmsave", "[main]\nserver = old.example.com\n");
      f.prov.installed = installed;
      f.prov.replace = installed.name != "openvox-agent";
      std::vector<std::string> told;
      f.prov.onNote = [&](const std::string& text) { told.push_back(text); };
      // Set up before the call, since the record looked up below is written during it.
      puppet::testing::CapturedLog log;
      ASSERT_FALSE(f.prov.ProvisionPuppet());
      EXPECT_FALSE(fs::exists(conf + c.copy));
      EXPECT_TRUE(fs::exists(conf));
      EXPECT_TRUE(fs::exists(conf + ".rpmsave"));
      // The record is null when no such message was logged, so this has to be checked before its
      // fields are read.
      auto rec = log.find("removed the package tool's copy of puppet.conf");
      ASSERT_FALSE(rec.is_null());
      EXPECT_EQ(rec.at("path"), conf + c.copy);
      // One note per file removed: the Debian family has two possible suffixes, but only the copy
      // that was there is told.
      EXPECT_THAT(told, ElementsAre("removed " + conf + c.copy +
                                    ", the package's own puppet.conf (the installer's is written)"));
    }
  }
}

// The dry run says which of the package's copies of puppet.conf would go,
// after any package command over a puppet.conf that is there (a fresh
// install over a file left behind too); without one, none.
TEST(ProvisionPuppet, ThePlanNamesTheCopiesOfPuppetConfThatGo) {
  // `confThere` matters because a package tool leaves a copy only beside a file that exists;
  // `copies` uses "{conf}" for the path, which differs from run to run.
  struct Case {
    Opt id, versionID, codename;
    std::optional<pkgtool::InstalledPackage> installed;
    bool confThere;
    std::optional<std::string> copies;  // nothing: no such note
  };
  const pkgtool::InstalledPackage older{"openvox-agent", "8.10.0-1", "8.10.0"};
  // The SLES row expects nothing because there is no puppet.conf, the Turris OS row because a gem
  // brings no configuration copy, although the file is there.
  const std::vector<Case> cases = {
      {"ubuntu", "22.04", "jammy", std::nullopt, true, "{conf}.dpkg-dist or {conf}.dpkg-new"},
      {"ubuntu", "22.04", "jammy", older, true, "{conf}.dpkg-dist or {conf}.dpkg-new"},
      {"rocky", "9.4", std::nullopt, older, true, "{conf}.rpmnew"},
      {"sles", "15.6", std::nullopt, std::nullopt, false, std::nullopt},
      {"turrisos", "7.0", std::nullopt, pkgtool::InstalledPackage{"openvox", "8.10.0", "8.10.0"}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(*c.id + (c.installed ? " " + c.installed->name : "") + (c.confThere ? " conf" : ""));
    hostIdentity host(c.id, c.versionID, c.codename);
    fixture f;
    const std::string conf = f.service->seams.paths.puppetConf;
    if (c.confThere) fenwarde::testing::WriteFile(conf, "[main]\n");
    auto plan = std::make_shared<plan::Plan>();
    // The provisioner shares this service object, so a plan set after the fixture was built still
    // applies to the call below.
    f.service->seams.plan = plan;
    f.prov.installed = c.installed;
    ASSERT_FALSE(f.prov.ProvisionPuppet());
    std::vector<std::string> notes;
    for (const auto& e : plan->Entries()) {
      // The plan holds the other steps of the run as well; the filter leaves the notes about
      // removal.
      if (e.kind == plan::Kind::Note && e.text.starts_with("removes ")) notes.push_back(e.text);
    }
    if (!c.copies) {
      EXPECT_THAT(notes, IsEmpty());
      continue;
    }
    std::string copies = *c.copies;
    // Replaces every occurrence, unlike expand: "{conf}.dpkg-dist or {conf}.dpkg-new" takes two
    // passes. It ends because the path put in does not contain the placeholder itself.
    for (std::size_t at; (at = copies.find("{conf}")) != std::string::npos;) copies.replace(at, 6, conf);
    EXPECT_THAT(notes, ElementsAre("removes " + copies +
                                   ", the package's own puppet.conf, if its tool leaves one (the installer's is "
                                   "written)"));
  }
}

// dnf 4 never writes yum 3's /var/run/yum.pid: its own pid files are
// waited for (dnf/lock.py: rpmdb_lock.pid in its persistdir, the metadata
// and download locks in its cachedir).
TEST(ProvisionPuppet, WaitsForDnfsLocks) {
  hostIdentity host("rocky", "9.4", std::nullopt);
  // One path per round, so that each of the three files is shown to be enough to make the
  // provisioner wait.
  for (const char* lock : {"var/lib/dnf/rpmdb_lock.pid", "var/cache/dnf/metadata_lock.pid",
                           "var/cache/dnf/download_lock.pid"}) {
    SCOPED_TRACE(lock);
    fixture f;
    TempDir root;
    // A living process by the name of dnf. It is the pid written into the file below that ties it
    // to the lock, and the error message has to find both its name and its pid.
    fenwarde::testing::LockHolder dnf("", "dnf");
    ASSERT_TRUE(dnf.locked());
    root.Write(lock, std::to_string(dnf.pid()));  // dnf writes the pid alone
    // Prefixes the lock paths, which keeps the test away from the package manager of the machine
    // it runs on.
    f.prov.seams.lockRoot = root.path().string();
    f.prov.seams.lockPoll = std::chrono::milliseconds(10);
    f.prov.seams.lockWaitLimit = std::chrono::milliseconds(50);
    f.prov.seams.sleep = [](std::chrono::milliseconds) {};
    EXPECT_EQ(f.prov.ProvisionPuppet().Message(), "failed to install puppet: the package lock " +
                                                      (root.path() / lock).string() + " is still held by dnf (pid " +
                                                      std::to_string(dnf.pid()) + ") after 50 ms");
    // Empty, because the wait comes before the first command already, not just before the package
    // itself.
    EXPECT_THAT(f.recorder->commands(), IsEmpty());
  }
}

// The package of the host's own architecture; a machine without one is
// refused before anything runs, except on Turris OS (a gem).
TEST(ProvisionPuppet, PackageOfTheHostsArchitecture) {
  // `err` is the whole message, and empty for success.
  struct Case {
    std::string name, machine;
    Opt id, versionID, codename;
    std::string path;  // "" when nothing is downloaded
    std::string err;
    std::vector<std::string> commands;
  };
  // The same machine is written differently by family: aarch64 becomes arm64 in the Debian file
  // name and stays aarch64 in the RPM ones, where it is also a directory of the path. A gem does
  // not depend on it, so Turris OS goes ahead on armv7l.
  const std::vector<Case> cases = {
      {"ubuntu jammy on aarch64", "aarch64", "ubuntu", "22.04", "jammy",
       "/openvox/apt/pool/openvox8/o/openvox-agent/openvox-agent_8.28.1-1+ubuntu22.04_arm64.deb", "",
       {"apt update", "apt install -y iptables", "apt install -y {file}"}},
      {"rocky 9 on aarch64", "aarch64", "rocky", "9.4", std::nullopt,
       "/openvox/yum/openvox8/el/9/aarch64/openvox-agent-8.28.1-1.el9.aarch64.rpm", "",
       {"yum install -y iptables", "yum install {file} -y"}},
      {"sles 15 on aarch64", "aarch64", "sles", "15.6", std::nullopt,
       "/openvox/sles/openvox8/15/aarch64/openvox-agent-8.28.1-1.sles15.aarch64.rpm", "",
       {"zypper install -y iptables", "rpm -ivh {file}"}},
      {"ubuntu on armv7l", "armv7l", "ubuntu", "22.04", "jammy", "",
       "failed to install puppet: no OpenVox agent package for armv7l on ubuntu", {}},
      {"rhel on ppc64le", "ppc64le", "rhel", "9.4", std::nullopt, "",
       "failed to install puppet: no OpenVox agent package for ppc64le on rhel", {}},
      {"sles on s390x", "s390x", "sles", "15.6", std::nullopt, "",
       "failed to install puppet: no OpenVox agent package for s390x on sles", {}},
      {"turris on armv7l", "armv7l", "turrisos", "7.0", std::nullopt, "", "",
       {"opkg update", "opkg install ruby ruby-stdlib ruby-dev ruby-gems",
        "gem install -v 8.28.1 --no-document openvox"}},
  };
  for (const auto& c : cases) {
    hostIdentity host(c.id, c.versionID, c.codename);
    fixture f;
    // Captures the row by reference; the fixture ends with the round, so the reference does not
    // outlive the row.
    f.prov.seams.machine = [&] { return c.machine; };
    EXPECT_EQ(f.prov.ProvisionPuppet().Message(), c.err) << c.name;
    // The file name is what follows the last slash of the repository path; the one added to the
    // position skips the slash.
    std::string local = c.path.empty() ? "" : f.local(c.path.substr(c.path.rfind('/') + 1));
    EXPECT_EQ(f.recorder->commands(), expand(c.commands, local)) << c.name;
    if (c.path.empty()) {
      EXPECT_THAT(f.requested(), IsEmpty()) << c.name;
    } else {
      EXPECT_THAT(f.requested(), ElementsAre(c.path)) << c.name;
    }
  }
}

// The same lines run by the real runner (word splitting, PATH look-up)
// reach fake package tools that record their arguments.
struct fakeTools {
  // The fakes come first in PATH and so win over real tools of the same name. The old PATH stays
  // behind them, since the scripts still need basename.
  fakeTools()
      : path("PATH", (dir.path() / "bin").string() + ":" + env::Get("PATH")),
        log("FAKE_TOOLS_LOG", (dir.path() / "calls").string()) {
    for (const char* tool : {"apt", "yum", "zypper", "rpm", "opkg", "gem"}) {
      // Each call appends one line, the tool's name and its arguments, to the log. A call equal to
      // FAKE_TOOLS_FAIL exits with 100; when that variable is unset it compares as empty and
      // matches no call, as a line holds at least the tool's name.
      fs::path p = dir.Write(std::string("bin/") + tool,
                             "#!/bin/bash\nline=\"$(basename \"$0\") $*\"\necho \"$line\" >> \"$FAKE_TOOLS_LOG\"\n"
                             "[ \"$line\" = \"$FAKE_TOOLS_FAIL\" ] && exit 100\nexit 0\n");
      // Written files are not executable by themselves, and the PATH look-up would pass over them.
      fs::permissions(p, fs::perms::owner_all);
    }
  }
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    // The log is created by the first call, so no file means that no tool ran.
    if (!fs::exists(dir.path() / "calls")) return out;
    std::string all = ReadFile(dir.path() / "calls");
    // Splits at newlines: with "apt update\nyum x\n" the first one is at 10, giving characters 0
    // to 9, and the search goes on at 11. Text after the last newline would be dropped, but echo
    // ends each line with one.
    for (std::size_t pos = 0, nl; (nl = all.find('\n', pos)) != std::string::npos; pos = nl + 1) {
      out.push_back(all.substr(pos, nl - pos));
    }
    return out;
  }
  // Has to stay above `path` and `log`, which are built from it.
  TempDir dir;
  env::Scoped path;
  env::Scoped log;
};

TEST(ProvisionPuppet, RealCommandsReachTheTools) {
  TempDir outDir;
  // One file for the runner over the whole test, so it is closed only after the last block that
  // uses it.
  int fd = ::open((outDir.path() / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  auto runner = std::make_shared<shell::scriptRunner>(fd);
  for (const auto& c : familyCases()) {
    hostIdentity host(c.id, c.versionID, c.codename);
    // New for each row, so that the log starts without the calls of the row before.
    fakeTools tools;
    // With the real runner in use the fixture's recorder sees nothing, and the calls are read from
    // the fake tools.
    fixture f(runner);
    ASSERT_FALSE(f.prov.ProvisionPuppet()) << c.name;
    EXPECT_EQ(tools.calls(), expand(c.commands, c.file.empty() ? "" : f.local(c.file))) << c.name;
  }
  {
    hostIdentity host("rhel", "9.4", std::nullopt);
    fakeTools tools;
    // Has to match the logged line in full, arguments included. The status 100 of the fake then
    // has to come through the real runner into the message, and the download, which follows
    // iptables, must not start.
    env::Scoped fail("FAKE_TOOLS_FAIL", "yum install -y iptables");
    fixture f(runner);
    EXPECT_EQ(f.prov.ProvisionPuppet().Message(), "failed to install puppet: exit status 100");
    EXPECT_THAT(tools.calls(), ElementsAre("yum install -y iptables"));
    EXPECT_THAT(f.requested(), IsEmpty());
  }
  ::close(fd);
}

// In a managed installation bash runs the same lines.
TEST(ProvisionPuppet, ManagedCommandsRunUnderBash) {
  hostIdentity host("ubuntu", "22.04", "jammy");
  fakeTools tools;
  rpc::testing::LogServer logs;
  fixture f;
  config::Config cfg;
  cfg.Certname = "node-1.example.com";
  webtee::Seams teeSeams;
  teeSeams.noTLS = true;
  // A service with a log connection runs its lines through bash and not through the runner it was
  // given. The recorder is handed in all the same, to show below that it stays empty.
  auto managed = std::make_shared<puppet::Service>(
      puppet::NewServiceWith(nullptr, f.recorder, cfg, webtee::Webtee(logs.address(), nullptr, teeSeams),
                             singleAttempt(f.conf.path())));
  // Replaces the service the fixture made; the seams stay, so repository and download directory
  // are unchanged.
  f.prov.service = managed;
  ASSERT_FALSE(f.prov.ProvisionPuppet());
  EXPECT_EQ(tools.calls(), expand(familyCases()[0].commands, f.local(familyCases()[0].file)));
  EXPECT_THAT(f.recorder->commands(), IsEmpty());
}

TEST(ProvisionPuppet, FirstFailureStops) {
  struct Case {
    std::string name;
    Opt id, versionID, codename;
    // The line that fails, with "{file}" where the local path belongs; `ran` ends with the same
    // line, as nothing may follow it.
    std::string failing;
    std::vector<std::string> ran;  // "{file}" for the local file
    std::string file;              // the package downloaded, if any
  };
  const std::string deb = "openvox-agent_8.28.1-1+ubuntu22.04_amd64.deb";
  const std::string el9 = "openvox-agent-8.28.1-1.el9.x86_64.rpm";
  const std::string sles = "openvox-agent-8.28.1-1.sles15.x86_64.rpm";
  // The rows go through each command of a family in turn. `file` is set only where the package
  // command itself fails, because the download happens right before it. The Turris OS rows leave
  // VERSION_ID unset: a gem is not chosen by release.
  const std::vector<Case> cases = {
      {"apt update", "ubuntu", "22.04", "jammy", "apt update", {"apt update"}, ""},
      {"apt iptables", "ubuntu", "22.04", "jammy", "apt install -y iptables",
       {"apt update", "apt install -y iptables"}, ""},
      {"apt package", "ubuntu", "22.04", "jammy", "apt install -y {file}",
       {"apt update", "apt install -y iptables", "apt install -y {file}"}, deb},
      {"yum iptables", "rhel", "9.4", std::nullopt, "yum install -y iptables", {"yum install -y iptables"}, ""},
      {"yum package", "centos", "9", std::nullopt, "yum install {file} -y",
       {"yum install -y iptables", "yum install {file} -y"}, el9},
      {"zypper iptables", "sles", "15.6", std::nullopt, "zypper install -y iptables", {"zypper install -y iptables"},
       ""},
      {"rpm package", "sles", "15.6", std::nullopt, "rpm -ivh {file}", {"zypper install -y iptables", "rpm -ivh {file}"},
       sles},
      {"opkg update", "turrisos", std::nullopt, std::nullopt, "opkg update", {"opkg update"}, ""},
      {"opkg ruby", "turrisos", std::nullopt, std::nullopt, "opkg install ruby ruby-stdlib ruby-dev ruby-gems",
       {"opkg update", "opkg install ruby ruby-stdlib ruby-dev ruby-gems"}, ""},
      {"gem", "turrisos", std::nullopt, std::nullopt, "gem install -v 8.28.1 --no-document openvox",
       {"opkg update", "opkg install ruby ruby-stdlib ruby-dev ruby-gems", "gem install -v 8.28.1 --no-document openvox"},
       ""},
  };
  for (const auto& c : cases) {
    hostIdentity host(c.id, c.versionID, c.codename);
    // Filled after the fixture exists, since the local path depends on its download directory; the
    // script sees the value through the reference.
    std::string failing;
    fixture f(nullptr, [&](std::string_view line) {
      return line == failing ? RecordingRunner::Exit(100) : shell::Result{};
    });
    std::string file = c.file.empty() ? "" : f.local(c.file);
    failing = expand({c.failing}, file)[0];
    Error err = f.prov.ProvisionPuppet();
    EXPECT_EQ(err.Message(), "failed to install puppet: exit status 100") << c.name;
    // The cause is the command's own error without the prefix, so a caller can still get at it.
    EXPECT_EQ(err.Cause().Message(), "exit status 100") << c.name;
    EXPECT_EQ(f.recorder->commands(), expand(c.ran, file)) << c.name;
    // Counts requests to pin the order: a failed preparation command means that nothing was
    // downloaded.
    EXPECT_EQ(f.requested().size(), c.file.empty() ? 0u : 1u) << c.name;
  }
}

TEST(ProvisionPuppet, RefusalsBeforeAnythingRuns) {
  struct Case {
    std::string name;
    Opt id, versionID, codename;
    std::string want;
  };
  // The major release becomes part of the repository path and of the file name in the command, so
  // text that is not a number is refused before either is built. The first three rows have no
  // family to try and get the bare message; the others carry the usual prefix.
  const std::vector<Case> cases = {
      {"unknown ID", "arch", "1", std::nullopt, "unknown distribution"},
      {"no ID", std::nullopt, std::nullopt, std::nullopt, "unknown distribution"},
      {"fedora", "fedora", "40", std::nullopt, "unknown distribution"},
      {"debian without code name", "debian", "12", std::nullopt,
       "failed to install puppet: UBUNTU_CODENAME env variable not set"},
      {"ubuntu without code name", "ubuntu", "22.04", std::nullopt,
       "failed to install puppet: UBUNTU_CODENAME env variable not set"},
      {"version with a command", "rhel", "9;reboot", std::nullopt,
       "failed to install puppet: invalid VERSION_ID \"9;reboot\": the major release must be a number"},
      {"version with a path", "sles", "15/../../etc/x.1", std::nullopt,
       "failed to install puppet: invalid VERSION_ID \"15/../../etc/x.1\": the major release must be a number"},
  };
  for (const auto& c : cases) {
    hostIdentity host(c.id, c.versionID, c.codename);
    fixture f;
    Error err = f.prov.ProvisionPuppet();
    EXPECT_EQ(err.Message(), c.want) << c.name;
    EXPECT_THAT(f.recorder->commands(), IsEmpty()) << c.name;
    EXPECT_THAT(f.requested(), IsEmpty()) << c.name;
  }
  // Not wrapped: nothing was tried.
  hostIdentity host("arch", std::nullopt, std::nullopt);
  // The refusal of an unknown distribution is an error by itself, whereas a failed install has a
  // cause beneath its prefix.
  fixture f;
  EXPECT_FALSE(f.prov.ProvisionPuppet().Cause());
}

TEST(ProvisionPuppet, RepositoryWithoutThePackage) {
  hostIdentity host("rhel", "9.4", std::nullopt);
  fixture f;
  f.repo.Reply(404, "no such package", "text/plain");
  Error err = f.prov.ProvisionPuppet();
  EXPECT_EQ(err.Message(), "failed to install puppet: puppet agent download failed with status 404");
  std::string url = f.repo.URL("/openvox/yum/openvox8/el/9/x86_64/openvox-agent-8.28.1-1.el9.x86_64.rpm");
  // The second line is an echo sent through the same runner as the package commands, so the
  // missing URL appears in the same output as they do. The package command itself is not reached.
  EXPECT_THAT(f.recorder->commands(),
              ElementsAre("yum install -y iptables", "echo openvox agent package not found at " + url));
  // The body of a 404 must not be left under the package's name, where it would look like a
  // downloaded package.
  EXPECT_FALSE(fs::exists(f.local("openvox-agent-8.28.1-1.el9.x86_64.rpm")));
}

TEST(ProvisionPuppet, RepositoryUnreachable) {
  hostIdentity host("sles", "15.6", std::nullopt);
  fixture f;
  // Nothing is expected to listen on this port, so the connection fails and no HTTP status ever
  // arrives.
  f.prov.seams.repositoryBaseURL = "https://127.0.0.1:1";
  Error err = f.prov.ProvisionPuppet();
  // Only the beginning is compared: what follows the URL is the connection error, whose wording is
  // not this code's.
  EXPECT_THAT(err.Message(),
              StartsWith("failed to install puppet: download failed: Get \"https://127.0.0.1:1/openvox/sles/openvox8/"
                         "15/x86_64/openvox-agent-8.28.1-1.sles15.x86_64.rpm\": "));
  // No echo line here, in contrast to the 404: without an answer from the server it is not known
  // whether the package is there.
  EXPECT_THAT(f.recorder->commands(), ElementsAre("zypper install -y iptables"));
}

TEST(ProvisionPuppet, WaitsWhileThePackageLockIsHeld) {
  hostIdentity host("ubuntu", "22.04", "jammy");
  fixture f;
  TempDir root;
  // The directory has to exist before the holder can create its lock file in it.
  fs::create_directories(root.path() / "var/lib/dpkg");
  f.prov.seams.lockRoot = root.path().string();
  f.prov.seams.lockPoll = std::chrono::milliseconds(10);
  f.prov.seams.lockWaitLimit = std::chrono::milliseconds(50);
  // Behind a pointer so that the sleep function below can release the lock in the middle of the
  // wait.
  auto holder = std::make_unique<fenwarde::testing::LockHolder>((root.path() / "var/lib/dpkg/lock-frontend").string());
  ASSERT_TRUE(holder->locked());
  const std::string who = "unattended-upgr (pid " + std::to_string(holder->pid()) + ")";

  // Released while waiting: apt runs only then.
  int sleeps = 0;
  // Stands in for the real sleep and drives the test: the lock is seen held, first sleep, still
  // held, second sleep releases it, then the next look finds it free. That makes exactly two
  // sleeps.
  f.prov.seams.sleep = [&](std::chrono::milliseconds) {
    EXPECT_THAT(f.recorder->commands(), IsEmpty()) << "nothing runs while the lock is held";
    if (++sleeps == 2) holder->Release();
  };
  std::vector<std::string> notes;
  f.prov.onLockWait = [&](const std::string& note) { notes.push_back(note); };
  puppet::testing::CapturedLog log;
  EXPECT_FALSE(f.prov.ProvisionPuppet());
  EXPECT_EQ(sleeps, 2);
  // The observer is told once for the whole wait and not on each look, then gets the empty text
  // that clears the display.
  EXPECT_THAT(notes, ElementsAre("waiting for " + who + " to release the package lock", ""));
  EXPECT_EQ(f.recorder->commands().at(0), "apt update");
  auto rec = log.find("waiting for the package lock");
  ASSERT_FALSE(rec.is_null());
  EXPECT_EQ(rec.at("holder"), "unattended-upgr");
  EXPECT_FALSE(log.find("the package lock is free").is_null());

  // Never released: a clear error naming the holder, nothing run.
  fixture g;
  g.prov.seams = f.prov.seams;
  // The copied seams still point to the first fixture's server, so the URL is set back to this
  // one's own. The sleep has to be replaced too, as it counts for the first part of the test.
  g.prov.seams.repositoryBaseURL = g.repo.URL();
  g.prov.seams.sleep = [](std::chrono::milliseconds) {};
  // The other lock file of dpkg, to show that holding either one is enough. It stays held to the
  // end of the test, and the third fixture relies on that to get into the wait.
  fenwarde::testing::LockHolder stuck((root.path() / "var/lib/dpkg/lock").string());
  Error err = g.prov.ProvisionPuppet();
  EXPECT_EQ(err.Message(), "failed to install puppet: the package lock " + (root.path() / "var/lib/dpkg/lock").string() +
                               " is still held by unattended-upgr (pid " + std::to_string(stuck.pid()) +
                               ") after 50 ms");
  EXPECT_THAT(g.recorder->commands(), IsEmpty());

  // A stop signal during the wait ends it at once (the limit here would
  // hold the test for an hour).
  interrupt::ResetForTesting();
  fixture h;
  h.prov.seams = g.prov.seams;
  h.prov.seams.repositoryBaseURL = h.repo.URL();
  h.prov.seams.lockWaitLimit = std::chrono::hours(1);
  // Delivers the signal from within the sleep, so it arrives when the wait is already under way.
  h.prov.seams.sleep = [](std::chrono::milliseconds) { interrupt::Deliver(SIGTERM); };
  EXPECT_EQ(h.prov.ProvisionPuppet().Message(), "failed to install puppet: interrupted by SIGTERM");
  EXPECT_THAT(h.recorder->commands(), IsEmpty());
  // The delivered signal is state of the whole process; left in place, it would interrupt the
  // waits of tests that run later.
  interrupt::ResetForTesting();
}

TEST(ProvisionPuppet, ACommandThatFailsWhileTheLockIsHeldRunsOnceMore) {
  hostIdentity host("ubuntu", "22.04", "jammy");
  TempDir root;
  fs::create_directories(root.path() / "var/lib/apt/lists");
  const std::string lists = (root.path() / "var/lib/apt/lists/lock").string();
  // Outside the loop, because two functions share it: the script takes the lock and the sleep
  // gives it up.
  std::unique_ptr<fenwarde::testing::LockHolder> holder;
  struct Case {
    std::string name;
    bool takeLock;     // the lock is taken just as "apt update" starts
    int updateFails;   // how many runs of "apt update" fail
    std::vector<std::string> commands;
    std::string error;
  };
  // The second row shows that the second result is final: two failures and no third run. The third
  // row shows that a failure alone is no reason to repeat; the lock has to be held when the
  // command fails.
  const std::vector<Case> cases = {
      {"taken between the look and the command", true, 1,
       {"apt update", "apt update", "apt install -y iptables", "apt install -y {file}"}, ""},
      {"fails again after the retry", true, 2, {"apt update", "apt update"},
       "failed to install puppet: exit status 100"},
      {"fails without a lock held: no retry", false, 1, {"apt update"}, "failed to install puppet: exit status 100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int updates = 0;
    fixture f(nullptr, [&](std::string_view command) {
      if (command != "apt update") return RecordingRunner::Exit(0);
      ++updates;
      // Takes the lock while the command is running, after the look that found it free. This
      // happens on the first run only; otherwise the second run would find itself in the same
      // position.
      if (c.takeLock && updates == 1) {
        holder = std::make_unique<fenwarde::testing::LockHolder>(lists);
        EXPECT_TRUE(holder->locked());
      }
      // With one failure wanted, run 1 gives 100 (1 <= 1) and run 2 gives 0 (2 <= 1 is false);
      // with two, both runs fail.
      return RecordingRunner::Exit(updates <= c.updateFails ? 100 : 0);
    });
    f.prov.seams.lockRoot = root.path().string();
    f.prov.seams.lockPoll = std::chrono::milliseconds(10);
    // The first sleep frees the lock, so the wait before the second run ends at the next look and
    // the default limit of ten minutes is not reached.
    f.prov.seams.sleep = [&](std::chrono::milliseconds) { holder.reset(); };
    puppet::testing::CapturedLog log;
    Error err = f.prov.ProvisionPuppet();
    EXPECT_EQ(err.Message(), c.error);
    std::vector<std::string> want;
    for (std::string w : c.commands) {
      if (auto at = w.find("{file}"); at != std::string::npos) {
        w.replace(at, 6, f.local("openvox-agent_8.28.1-1+ubuntu22.04_amd64.deb"));
      }
      want.push_back(w);
    }
    EXPECT_THAT(f.recorder->commands(), ElementsAreArray(want));
    auto again = log.find("the package command failed while the package lock was held: running it again once the "
                          "lock is free");
    // The message has to appear exactly when the lock was taken, also in the row whose second run
    // fails.
    EXPECT_EQ(again.is_null(), !c.takeLock);
    if (c.takeLock) {
      EXPECT_EQ(again.at("lock"), lists);
      EXPECT_EQ(again.at("command"), "apt update");
    }
    // Leaves no lock behind for the next row, even if the sleep was never called; on an empty
    // pointer it does nothing.
    holder.reset();
  }
}

}  // namespace
}  // namespace fenwarde::provisioner
