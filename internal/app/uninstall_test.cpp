/*
 * Runs the uninstall's parts against a made-up host in a temporary directory and checks what they
 * report, which commands they issue and what is left on disk. Host lays out the files and hands
 * out the detected agent and a puppet service whose commands go to a recording runner. A removal
 * test takes what FindInstallation found, gives the service and a provisioner built on a copy of
 * it to RemoveInstallation, and reads back captions, commands and the Removed record. The
 * distribution comes from a scoped ID value, so a test for another one sets its own after creating
 * the Host.
 */
#include "internal/app/uninstall.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/core/env.h"
#include "internal/pkgtool/pkgtool.h"
#include "internal/plan/plan.h"
#include "internal/puppet/testing.h"
#include "tests/support/support.h"

namespace fenwarde::app {
namespace {

namespace fs = std::filesystem;
using puppet::testing::RecordingRunner;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// An enrolled OpenVox host laid out in a temporary directory.
struct Host {
  testing::TempDir dir;
  puppet::Paths paths;
  std::string marker;
  std::string cert;
  // Shared with the services that service() builds by default, so commands from the service and
  // from a provisioner made on its copy land in one ordered list.
  std::shared_ptr<RecordingRunner> runner = std::make_shared<RecordingRunner>();
  // In force as long as the Host lives, which makes apt the expected tool unless a test sets
  // another ID on top.
  env::Scoped id{"ID", "ubuntu"};

  // The certname in puppet.conf, the name in the request and the PEM file names have to stay the
  // same, since an installation counts as enrolled by a certificate or request for its certname.
  Host() {
    paths.puppetConf = path("etc/puppetlabs/puppet/puppet.conf");
    paths.csrAttributes = path("etc/puppetlabs/puppet/csr_attributes.yaml");
    paths.factFile = path("etc/puppetlabs/facter/facts.d/new_installation.yaml");
    paths.sslDir = path("etc/puppetlabs/puppet/ssl");
    marker = path("etc/kestova/opensource-mode");
    dir.Write("etc/puppetlabs/puppet/puppet.conf",
              "[main]\nserver = puppet.example.test\ncertname = node1.example.test\nmasterport = 443\n");
    dir.Write("etc/puppetlabs/puppet/csr_attributes.yaml", "---\nextension_requests:\n  pp_role: web\n");
    dir.Write("etc/puppetlabs/facter/facts.d/new_installation.yaml", "---\ninstall_date: 20261215\n");
    dir.Write("etc/kestova/opensource-mode", "This node was set up without an Kestova token.\n");
    testing::KeyPair ca = testing::MakeCA("Puppet CA: puppet.example.test");
    auto req = testing::MakeRequest("node1.example.test");
    // Kept so that a test can compare the certificate's bytes after the SSL directory has moved.
    cert = testing::SignRequest(req.csrPem, ca);
    dir.Write("etc/puppetlabs/puppet/ssl/certs/node1.example.test.pem", cert);
    dir.Write("etc/puppetlabs/puppet/ssl/private_keys/node1.example.test.pem", req.keyPem);
    // Stands for the installed agent: once it is deleted, agent() leads to an empty package. It is
    // never run, as commands go to the runner.
    dir.Write("opt/puppetlabs/puppet/bin/puppet", "#!/bin/sh\n");
  }
  // Only joins the names and creates nothing, so it also serves for paths that do not exist yet,
  // such as the lock directory.
  std::string path(const std::string& rel) const { return (dir.path() / rel).string(); }
  // Inspects the tree anew at each call, so changes a test makes beforehand count. The fixed fqdn
  // differs from the certname in puppet.conf, so a result of node1.example.test shows that the
  // configured name was used and not the host's.
  agentinfo::Agent agent() const {
    agentinfo::Options o;
    o.paths.aioProgram = path("opt/puppetlabs/puppet/bin/puppet");
    o.paths.aioConfDir = path("etc/puppetlabs/puppet");
    o.paths.aioSSLDir = paths.sslDir;
    o.fqdn = [] { return std::string("fqdn.example.test"); };
    return agentinfo::Inspect({"openvox-agent", "8.28.1-1+ubuntu22.04", "8.28.1"}, false, o);
  }
  // Without arguments, commands go to the Host's recording runner. A test passes its own runner to
  // make commands fail or have effects, and the dry run passes a plan as well, so that file
  // changes are recorded too.
  puppet::Service service(std::shared_ptr<plan::Plan> plan = nullptr,
                          std::shared_ptr<shell::Runner> r = nullptr) const {
    config::Config cfg;
    cfg.Opensource = true;
    puppet::Seams seams;
    seams.paths = paths;
    seams.plan = std::move(plan);
    return puppet::NewServiceWith(nullptr, r ? r : runner, cfg, std::nullopt, seams);
  }
  // The tree as `find` lists it: path and kind, sorted.
  std::string tree() const {
    std::vector<std::string> lines;
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
      // Zeroed, so an entry that lstat cannot read is listed with mode 0 and not with an
      // indeterminate value.
      struct stat st {};
      ::lstat(e.path().c_str(), &st);
      // The mask drops the file type, and the permission bits print in decimal: a directory with
      // mode 0700 ends in 448. Contents are not part of the line, so comparing two trees shows
      // entries added, removed, renamed or given another mode, but not a file rewritten in place.
      lines.push_back(fs::relative(e.path(), dir.path()).string() + " " + std::to_string(st.st_mode & 07777));
    }
    // The directory iterator gives no fixed order; without sorting, two listings of an unchanged
    // tree could differ.
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
};

// Each step as it ran: its caption, or "(skipped) caption".
struct Steps {
  std::vector<std::string> seen;
  // The returned function holds a pointer to this object, so the Steps must outlive the
  // RemoveInstallation call it is passed to.
  StepRunner runner() {
    return [this](const std::string& caption, bool skip, const std::function<Error()>& work) {
      // Noted before the work runs, so a step that fails is in the list too; FirstFailureStops
      // relies on that.
      seen.push_back((skip ? "(skipped) " : "") + caption);
      // A default Error means success, so a skipped step lets the uninstall go on to the next one.
      return skip ? Error() : work();
    };
  }
};

TEST(FindInstallation, WhatIsThere) {
  Host h;
  Installation f = FindInstallation(h.agent(), h.paths, h.marker);
  EXPECT_EQ(f.package, "openvox-agent");
  EXPECT_FALSE(f.foreignAgent);
  // The order matters: it is the order in which the files are removed, and the removal tests
  // expect it again in Removed.
  EXPECT_THAT(f.files, ElementsAre(h.paths.puppetConf, h.paths.csrAttributes, h.paths.factFile, h.marker));
  EXPECT_TRUE(f.sslDir);
  EXPECT_TRUE(f.enrolled);
  EXPECT_EQ(f.certname, "node1.example.test");
  EXPECT_EQ(f.server, "puppet.example.test");
  EXPECT_EQ(f.port, 443);
  EXPECT_EQ(f.mode, "opensource");
  EXPECT_FALSE(f.Nothing());

  // Another agent than OpenVox is not this program's.
  agentinfo::Agent puppet = h.agent();
  // The tree stays that of an OpenVox host and only the agent passed in differs, so foreignAgent
  // must follow from the detection's result and not from the files.
  puppet.product = agentinfo::Product::Puppet;
  puppet.package = "puppet-agent";
  EXPECT_TRUE(FindInstallation(puppet, h.paths, h.marker).foreignAgent);

  // The paths are set but nothing is written there: what counts is whether a file exists, not
  // whether its path is known.
  testing::TempDir empty;
  puppet::Paths none;
  none.puppetConf = (empty.path() / "puppet.conf").string();
  none.csrAttributes = (empty.path() / "csr_attributes.yaml").string();
  none.factFile = (empty.path() / "fact.yaml").string();
  none.sslDir = (empty.path() / "ssl").string();
  Installation nothing = FindInstallation(agentinfo::Agent{}, none, (empty.path() / "marker").string());
  EXPECT_TRUE(nothing.Nothing());
  EXPECT_EQ(nothing.mode, "");
  EXPECT_TRUE(ServerCommands(nothing).empty());
}

TEST(RemoveInstallation, StopsRemovesAndKeepsTheSSLDirectoryAside) {
  Host h;
  Installation f = FindInstallation(h.agent(), h.paths, h.marker);
  puppet::Service s = h.service();
  // The provisioner issues the package command and the service the stop command; both reach
  // h.runner, which is why the list below holds the two in order.
  provisioner::Provisioner prov{nullptr, std::make_shared<puppet::Service>(s)};
  // The package step waits for the package tool's lock; this keeps it to a directory of the test
  // and away from the locks of the machine the tests run on.
  prov.seams.lockRoot = h.path("locks");
  Steps steps;
  Removed removed;
  // An Error is true when it holds a failure, so ASSERT_FALSE means the whole removal succeeded.
  ASSERT_FALSE(RemoveInstallation(f, s, prov, false, steps.runner(), removed));
  EXPECT_THAT(steps.seen, ElementsAre(kStepStop, kStepRemove, kStepFiles));
  EXPECT_THAT(h.runner->commands(),
              ElementsAre("puppet resource service puppet ensure=stopped enable=false", "apt remove -y openvox-agent"));
  const std::string& moved = removed.movedAside;
  // The name ends in the time of the removal, so only its form can be checked, as in
  // ssl.removed-20261215T093000.
  EXPECT_THAT(moved, MatchesRegex(".*/etc/puppetlabs/puppet/ssl\\.removed-[0-9]{8}T[0-9]{6}"));
  EXPECT_THAT(removed.files, ElementsAre(h.paths.puppetConf, h.paths.csrAttributes, h.paths.factFile, h.marker));
  EXPECT_EQ(testing::ReadFile(fs::path(moved) / "certs/node1.example.test.pem"), h.cert);
  struct stat st {};
  ASSERT_EQ(::stat(moved.c_str(), &st), 0);
  // The directory still holds the private key, so nobody but its owner may enter it.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  for (const auto& p : {h.paths.sslDir, h.paths.puppetConf, h.paths.csrAttributes, h.paths.factFile, h.marker}) {
    EXPECT_FALSE(fs::exists(p)) << p;
  }
}

TEST(RemoveInstallation, PurgeDeletesTheSSLDirectory) {
  Host h;
  Installation f = FindInstallation(h.agent(), h.paths, h.marker);
  puppet::Service s = h.service();
  provisioner::Provisioner prov{nullptr, std::make_shared<puppet::Service>(s)};
  prov.seams.lockRoot = h.path("locks");
  Steps steps;
  Removed removed;
  ASSERT_FALSE(RemoveInstallation(f, s, prov, true, steps.runner(), removed));
  EXPECT_EQ(removed.movedAside, "");
  EXPECT_FALSE(fs::exists(h.paths.sslDir));
  // The dot makes this look for a directory moved aside: "ssl.removed-..." would match, a plain
  // "ssl" would not. The listing is printed on failure.
  EXPECT_EQ(h.tree().find("ssl."), std::string::npos) << h.tree();
}

// A failing command ends the uninstall there; what follows stays.
TEST(RemoveInstallation, FirstFailureStops) {
  Host h;
  Installation f = FindInstallation(h.agent(), h.paths, h.marker);
  auto failing = std::make_shared<RecordingRunner>([](std::string_view line) {
    // Only the removal itself fails: the stop command before it gets a default Result, which
    // counts as success, so the failure falls in the second step.
    return line.starts_with("apt ") ? RecordingRunner::Exit(100) : shell::Result{};
  });
  puppet::Service s = h.service(nullptr, failing);
  provisioner::Provisioner prov{nullptr, std::make_shared<puppet::Service>(s)};
  prov.seams.lockRoot = h.path("locks");
  Steps steps;
  Removed removed;
  Error e = RemoveInstallation(f, s, prov, false, steps.runner(), removed);
  EXPECT_EQ(e.Message(), "failed to remove the agent's package: exit status 100");
  // The files step is not even announced, so the SSL directory and puppet.conf are still there for
  // a later attempt.
  EXPECT_THAT(steps.seen, ElementsAre(kStepStop, kStepRemove));
  EXPECT_TRUE(fs::exists(h.paths.sslDir));
  EXPECT_TRUE(fs::exists(h.paths.puppetConf));
}

// A distribution whose package tool is unknown (an agent found through
// ID_LIKE): nothing is stopped or removed.
TEST(RemoveInstallation, AnUnknownToolChangesNothing) {
  Host h;
  // Must come after the Host, whose constructor sets ubuntu; being declared later, it is also
  // undone first.
  env::Scoped id{"ID", "almalinux"};
  std::string before = h.tree();
  Installation f = FindInstallation(h.agent(), h.paths, h.marker);
  puppet::Service s = h.service();
  provisioner::Provisioner prov{nullptr, std::make_shared<puppet::Service>(s)};
  Steps steps;
  Removed removed;
  Error e = RemoveInstallation(f, s, prov, false, steps.runner(), removed);
  EXPECT_EQ(e.Message(), "no package tool is known for this host's distribution (almalinux): nothing was changed");
  // The removal commands are worked out before the first step. Otherwise the service would already
  // be stopped when the unknown tool came to light.
  EXPECT_TRUE(steps.seen.empty());
  EXPECT_TRUE(h.runner->commands().empty());
  EXPECT_EQ(h.tree(), before);
}

// Without the agent (its package gone already), the files still go; on
// Turris OS there is no service to stop.
TEST(RemoveInstallation, WhatIsNotThereIsSkipped) {
  Host h;
  // Has to happen before h.agent() is called, which looks for this program and then reports no
  // package, although it is still handed the package's name.
  fs::remove(h.path("opt/puppetlabs/puppet/bin/puppet"));
  Installation f = FindInstallation(h.agent(), h.paths, h.marker);
  EXPECT_EQ(f.package, "");
  puppet::Service s = h.service();
  provisioner::Provisioner prov{nullptr, std::make_shared<puppet::Service>(s)};
  Steps steps;
  Removed removed;
  ASSERT_FALSE(RemoveInstallation(f, s, prov, false, steps.runner(), removed));
  // A step with nothing to do is still passed to the step runner, with skip set, so its caption
  // can be shown; the files step does not depend on the package and runs.
  EXPECT_THAT(steps.seen, ElementsAre("(skipped) " + std::string(kStepStop), "(skipped) " + std::string(kStepRemove),
                                      kStepFiles));
  EXPECT_TRUE(h.runner->commands().empty());

  Host turris;
  env::Scoped id{"ID", "turrisos"};
  // Detection in this tree yields the packaged agent, so the fields are set by hand to describe a
  // gem.
  agentinfo::Agent gem = turris.agent();
  gem.package = "openvox";
  gem.gem = true;
  Installation g = FindInstallation(gem, turris.paths, turris.marker);
  puppet::Service ts = turris.service();
  provisioner::Provisioner tprov{nullptr, std::make_shared<puppet::Service>(ts)};
  tprov.seams.lockRoot = turris.path("locks");
  Steps tsteps;
  ASSERT_FALSE(RemoveInstallation(g, ts, tprov, false, tsteps.runner(), removed));
  // The gem command is the only one: no "puppet resource service" line comes before it.
  EXPECT_THAT(turris.runner->commands(), ElementsAre("gem uninstall -a -x openvox"));
}

// The dry run records the same steps in its plan and leaves the tree as it
// is.
TEST(RemoveInstallation, ThePlanChangesNothing) {
  Host h;
  std::string before = h.tree();
  auto plan = std::make_shared<plan::Plan>();
  // Writes to the same plan as the step captions below, so commands appear under the step they
  // belong to.
  auto recorder = std::make_shared<plan::Recorder>(*plan);
  Installation f = FindInstallation(h.agent(), h.paths, h.marker);
  // Both are needed: the recorder takes the commands, the plan takes the file changes that would
  // otherwise be made directly.
  puppet::Service s = h.service(plan, recorder);
  provisioner::Provisioner prov{nullptr, std::make_shared<puppet::Service>(s)};
  prov.seams.lockRoot = h.path("locks");
  Removed removed;
  ASSERT_FALSE(RemoveInstallation(
      f, s, prov, false,
      [&](const std::string& caption, bool, const std::function<Error()>& work) {
        // The caption goes first, as what the work records is shown beneath it. The skip flag can
        // be ignored because this host has something to do in each step.
        plan->Step(caption);
        return work();
      },
      removed));
  // Filled in although nothing was moved, so the rendered plan can be checked for the exact target
  // name.
  const std::string& moved = removed.movedAside;
  EXPECT_EQ(h.tree(), before);
  std::string shown = plan::Render(*plan);
  EXPECT_THAT(shown, HasSubstr("  Stopping Openvox\n    $ puppet resource service puppet ensure=stopped enable=false\n"));
  EXPECT_THAT(shown, HasSubstr("  Removing Openvox\n    $ apt remove -y openvox-agent\n"));
  EXPECT_THAT(shown, HasSubstr("  Removing Configuration\n    move " + h.paths.sslDir + " aside to " + moved +
                                   "\n      mode 0700, kept\n    remove " + h.paths.puppetConf + "\n"));
  EXPECT_THAT(shown, HasSubstr("    remove " + h.marker + "\n"));
}

// rpm keeps a changed %config(noreplace) puppet.conf as puppet.conf.rpmsave
// when it removes the package ("warning: ... saved as ....rpmsave"): the
// enrolment's settings are in it, and it goes; what went is said exactly
// (puppet.conf itself was gone already).
TEST(RemoveInstallation, NothingOfTheEnrolmentIsKeptByThePackageTool) {
  struct Case {
    const char* id;
    std::string removal;  // the command, and what the tool does to puppet.conf
    std::string kept;
  };
  for (const Case& c : {Case{"rocky", "yum remove -y --noautoremove openvox-agent", ".rpmsave"},
                        Case{"sles", "rpm -e openvox-agent", ".rpmsave"},
                        Case{"ubuntu", "apt remove -y openvox-agent", ".dpkg-old"}}) {
    SCOPED_TRACE(c.id);
    Host h;
    env::Scoped id{"ID", c.id};
    env::Scoped version{"VERSION_ID", "9.4"};
    auto runner = std::make_shared<RecordingRunner>([&](std::string_view line) {
      // Plays the package tool: on exactly the expected removal command, puppet.conf is renamed to
      // the kept copy. With another command it would stay in place, and the checks below would
      // fail.
      if (line == c.removal) fs::rename(h.paths.puppetConf, h.paths.puppetConf + c.kept);
      return shell::Result{};
    });
    // Read before the removal, so f.files still names puppet.conf; the removal has to cope with it
    // being gone when its turn comes.
    Installation f = FindInstallation(h.agent(), h.paths, h.marker);
    puppet::Service s = h.service(nullptr, runner);
    provisioner::Provisioner prov{nullptr, std::make_shared<puppet::Service>(s)};
    prov.seams.lockRoot = h.path("locks");
    Steps steps;
    Removed removed;
    ASSERT_FALSE(RemoveInstallation(f, s, prov, false, steps.runner(), removed));
    EXPECT_THAT(runner->commands(), ElementsAre("puppet resource service puppet ensure=stopped enable=false", c.removal));
    EXPECT_FALSE(fs::exists(h.paths.puppetConf + c.kept));
    // Lists what was really deleted, not what was found: puppet.conf is absent, and the kept copy
    // comes last, for rocky puppet.conf.rpmsave after the marker.
    EXPECT_THAT(removed.files,
                ElementsAre(h.paths.csrAttributes, h.paths.factFile, h.marker, h.paths.puppetConf + c.kept));
  }
}

// The packages that need the agent's, found the tool's way, and removed
// with it only when they are named.
TEST(RemoveInstallation, DependentsGoOnlyWhenNamed) {
  Host h;
  auto runner = std::make_shared<RecordingRunner>([](std::string_view line) {
    // The -s option only simulates the removal. Its output names the agent's package as well,
    // which must not be counted among its own dependents: of the two Remv lines, only acme-plugins
    // remains.
    if (line == "apt-get -s remove openvox-agent") {
      shell::Result r;
      r.Output = "Remv acme-plugins [1.0]\nRemv openvox-agent [8.28.1-1+ubuntu22.04]\n";
      return r;
    }
    return shell::Result{};
  });
  Installation f = FindInstallation(h.agent(), h.paths, h.marker);
  auto tool = pkgtool::Choose(pkgtool::Identity{"ubuntu", "debian", "22.04", "jammy"});
  auto deps = FindDependents(f, *tool, *runner);
  ASSERT_TRUE(deps) << deps.error().Message();
  EXPECT_THAT(*deps, ElementsAre("acme-plugins"));
  // FindDependents only returns the names and leaves f as it was, so the command still names the
  // agent alone. They join it once the caller copies them into f.dependents, as the next lines do.
  EXPECT_THAT(*PackageRemovalCommands(f, tool.get()), ElementsAre("apt remove -y openvox-agent"));
  f.dependents = *deps;
  EXPECT_THAT(*PackageRemovalCommands(f, tool.get()), ElementsAre("apt remove -y openvox-agent acme-plugins"));

  // The tool cannot tell (a package it wants reinstalled first): nothing
  // changes, and the way out is named.
  Host broken;
  auto refusing = std::make_shared<RecordingRunner>([](std::string_view) {
    shell::Result r = RecordingRunner::Exit(100);
    r.Output = "E: The package openvox-agent needs to be reinstalled, but I can't find an archive for it.\n";
    return r;
  });
  agentinfo::Agent half = broken.agent();
  // Set by hand, as this state is what the message's advice about dpkg is built on; the tool's own
  // output supplies only the part in parentheses after apt-get, without its line end.
  half.packageState = "half-installed";
  Installation g = FindInstallation(half, broken.paths, broken.marker);
  EXPECT_EQ(FindDependents(g, *tool, *refusing).error().Message(),
            "could not tell which packages the removal of openvox-agent would take with it (apt-get: E: The package "
            "openvox-agent needs to be reinstalled, but I can't find an archive for it.). Nothing was changed: its "
            "package is half-installed (dpkg), which the package tool refuses to remove; dpkg --remove "
            "--force-remove-reinstreq openvox-agent takes it off, or fenwarde-install installs it whole again");
}

TEST(ServerCommands, WhatOnlyTheServerCanDo) {
  Host h;
  EXPECT_THAT(ServerCommands(FindInstallation(h.agent(), h.paths, h.marker)),
              ElementsAre("on the Puppet server puppet.example.test, revoke and delete the certificate of "
                          "node1.example.test: puppetserver ca clean --certname node1.example.test",
                          "where PuppetDB is used, remove node1.example.test from it: puppet node deactivate "
                          "node1.example.test"));
  // A CA server of its own cleans the certificate.
  h.dir.Write("etc/puppetlabs/puppet/puppet.conf",
              "[main]\nserver = puppet.example.test\nca_server = ca.example.test\ncertname = node1.example.test\n");
  // The file is read anew, and ca_server now takes the place of server in the certificate's
  // command, which comes first in the list.
  EXPECT_THAT(ServerCommands(FindInstallation(h.agent(), h.paths, h.marker)).front(),
              HasSubstr("on the Puppet server ca.example.test, revoke"));
}

}  // namespace
}  // namespace fenwarde::app
