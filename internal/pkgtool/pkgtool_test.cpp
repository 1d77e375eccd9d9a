/*
 * Checks which tool object a host gets, which command lines, paths and locks that object gives,
 * and how the readers take the package tools' answers apart. No package command runs: a test
 * builds an Identity by hand, gets its tool through Choose, and compares whole strings. Where a
 * tool asks questions, a lambda stands in for the caller's runner, notes the command line and
 * returns a prepared Answer. The environment is touched in one test, through env::Scoped. Changing
 * a command line in a family's code therefore means changing its row here as well.
 */
#include "internal/pkgtool/pkgtool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "internal/core/env.h"
#include "internal/pkgtool/family.h"

namespace fenwarde::pkgtool {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The parameters are in a different order from Identity's fields: idLike comes last, so that rows
// which do not need it can leave it off. A codename left off means that the variable is not set,
// not that it is empty.
Identity host(std::string id, std::string versionID = "", std::optional<std::string> codename = std::nullopt,
              std::string idLike = "") {
  return Identity{std::move(id), std::move(idLike), std::move(versionID), std::move(codename)};
}

// The expectation reports a null tool but does not stop the test, and many callers use the result
// at once. Pass only hosts that Choose knows; the null cases call Choose directly.
std::shared_ptr<const Tool> tool(const Identity& h) {
  auto t = Choose(h);
  EXPECT_TRUE(t) << h.id;
  return t;
}

TEST(Choose, ByIDThenIDLike) {
  // The last two fields are separate questions: a host may have a tool and still not be one the
  // install supports.
  struct Case {
    std::string id, idLike;
    std::string name;  // "" for none
    bool installs;
  };
  // AlmaLinux shows that a known ID settles the matter: "rhel" in its ID_LIKE does not turn
  // installs on. Linux Mint is known through ID_LIKE alone, and openSUSE Leap through the
  // "opensuse-" prefix of its own ID. The row without any ID checks that empty words match
  // nothing.
  const std::vector<Case> cases = {
      {"ubuntu", "debian", "apt", true},
      {"debian", "", "apt", true},
      {"linuxmint", "ubuntu debian", "apt", false},
      {"rhel", "fedora", "yum", true},
      {"rocky", "rhel centos fedora", "yum", true},
      {"centos", "rhel fedora", "yum", true},
      {"ol", "fedora", "yum", true},
      {"almalinux", "rhel centos fedora", "yum", false},
      {"fedora", "", "yum", false},
      {"Rocky", "", "", false},  // exact, case-sensitive
      {"sles", "suse", "zypper and rpm", true},
      {"opensuse-leap", "suse opensuse", "zypper and rpm", false},
      {"turrisos", "", "opkg and gem", true},
      {"openwrt", "", "opkg and gem", false},
      {"arch", "", "", false},
      {"", "", "", false},
  };
  for (const auto& c : cases) {
    auto t = Choose(host(c.id, "", std::nullopt, c.idLike));
    if (c.name.empty()) {
      // The calls below would go through a null pointer, so a row that expects no tool ends here.
      EXPECT_FALSE(t) << c.id;
      continue;
    }
    ASSERT_TRUE(t) << c.id;
    EXPECT_EQ(t->Name(), c.name) << c.id;
    EXPECT_EQ(t->Installs(), c.installs) << c.id;
    // The tool keeps the host's own ID, not the word of ID_LIKE that led to it.
    EXPECT_EQ(t->Host().id, c.id);
  }
}

// nullopt takes UBUNTU_CODENAME out of the environment, so the test gives the same result on a
// machine that has it set.
TEST(Choose, TheEnvironmentsIdentity) {
  env::Scoped id("ID", "ubuntu"), like("ID_LIKE", "debian"), version("VERSION_ID", "22.04"),
      codename("UBUNTU_CODENAME", std::nullopt);
  Identity got = EnvironmentIdentity();
  EXPECT_EQ(got.id, "ubuntu");
  EXPECT_EQ(got.idLike, "debian");
  EXPECT_EQ(got.versionID, "22.04");
  EXPECT_EQ(got.ubuntuCodename, std::nullopt);
  // Overrides the removal above for the rest of the test. The two readings together show the
  // difference that AgentFile needs for its "not set" refusal.
  env::Scoped empty("UBUNTU_CODENAME", "");
  EXPECT_EQ(EnvironmentIdentity().ubuntuCodename, "");  // set, even empty
}

// Each family's command lines: what the install, a second install, an
// upgrade, a migration's swap, the uninstall and its simulation issue. (A
// second install at the pinned version issues none: the provisioner keeps
// the agent, see provisioner_test.)
TEST(Tools, EachFamilysCommandLines) {
  // The vectors follow the order of the calls in the loop below. An empty swap stands for a
  // refusal, and simulate holds what Dependents asks. gem tells Remove and Dependents which of
  // Turris OS's two package managers holds the agent.
  struct Case {
    std::string name;
    Identity host;
    std::vector<std::string> prepare, install, upgrade, swap, remove, removeWithDependents, simulate;
    InstalledPackage agent;
    bool gem = false;
  };
  const std::string f = "/tmp/agent.pkg";
  // The packages differ in how their versions are written. The last row uses the Debian one for
  // opkg as well, since its commands name the package and not its version.
  const InstalledPackage deb{"openvox-agent", "8.28.1-1+ubuntu22.04", "8.28.1"};
  const InstalledPackage rpm{"openvox-agent", "8.28.1-1.el9", "8.28.1"};
  const InstalledPackage gem{"openvox", "8.28.1", "8.28.1"};
  // dpkg takes its default action on a changed configuration file where it has one and otherwise
  // keeps the old file, so it does not stop to ask.
  const std::string keep = "-o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold";
  // Rocky 9 and CentOS 7 are both here because --noautoremove appears with dnf and not with yum 3.
  // LC_ALL=C stands before the simulations whose English words the readers look for. In apt's swap
  // the "-" after puppet-agent means removal in the same transaction. The Turris rows share one
  // host and differ in where the agent was found: an old gem needs a second command, since gem
  // keeps versions side by side, while removing an opkg package with its dependents takes a force
  // option instead of their names.
  const std::vector<Case> cases = {
      {"ubuntu",
       host("ubuntu", "22.04", "jammy"),
       {"apt update", "apt install -y iptables"},
       {"apt install -y " + f},
       {"apt install -y " + keep + " " + f},
       {"apt install -y " + keep + " " + f + " puppet-agent-"},
       {"apt remove -y openvox-agent"},
       {"apt remove -y openvox-agent acme-plugins acme-second"},
       {"apt-get -s remove openvox-agent"},
       deb},
      {"rocky 9 (dnf)",
       host("rocky", "9.4"),
       {"yum install -y iptables"},
       {"yum install " + f + " -y"},
       {"yum install " + f + " -y"},
       {"yum swap -y puppet-agent " + f},
       {"yum remove -y --noautoremove openvox-agent"},
       {"yum remove -y --noautoremove openvox-agent acme-plugins acme-second"},
       {"env LC_ALL=C yum remove --assumeno '--disablerepo=*' --noautoremove openvox-agent"},
       rpm},
      {"centos 7 (yum 3)",
       host("centos", "7"),
       {"yum install -y iptables"},
       {"yum install " + f + " -y"},
       {"yum install " + f + " -y"},
       {"yum swap -y puppet-agent " + f},
       {"yum remove -y openvox-agent"},
       {"yum remove -y openvox-agent acme-plugins acme-second"},
       {"env LC_ALL=C yum remove --assumeno '--disablerepo=*' openvox-agent"},
       rpm},
      {"sles",
       host("sles", "15.6"),
       {"zypper install -y iptables"},
       {"rpm -ivh " + f},
       {"rpm -Uvh " + f},
       {"rpm -Uvh " + f},
       {"rpm -e openvox-agent"},
       {"rpm -e openvox-agent acme-plugins acme-second"},
       {"env LC_ALL=C rpm -e --test openvox-agent"},
       rpm},
      {"turris (gem)",
       host("turrisos", "7.0"),
       {"opkg update", "opkg install ruby ruby-stdlib ruby-dev ruby-gems"},
       {"gem install -v 8.28.1 --no-document openvox"},
       {"gem install -v 8.28.1 --no-document openvox", "gem uninstall -x -v 8.10.0 openvox"},
       {},
       {"gem uninstall -a -x openvox"},
       {"gem uninstall -a -x -I openvox acme-plugins acme-second"},
       {"gem dependency -R '^openvox$'"},
       gem,
       true},
      {"turris (opkg)",
       host("turrisos", "7.0"),
       {"opkg update", "opkg install ruby ruby-stdlib ruby-dev ruby-gems"},
       {"gem install -v 8.28.1 --no-document openvox"},
       {"gem install -v 8.28.1 --no-document openvox"},
       {},
       {"opkg remove openvox-agent"},
       {"opkg remove --force-removal-of-dependent-packages openvox-agent"},
       {"opkg whatdepends openvox-agent"},
       deb},
  };
  for (const auto& c : cases) {
    // Adds the row's name to each failure below, which would otherwise show only the two lists.
    SCOPED_TRACE(c.name);
    auto t = tool(c.host);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->Prepare(), c.prepare);
    // Without a puppet.conf on the host; the test after this one covers the other case.
    EXPECT_EQ(t->Install(f, false), c.install);
    // The same package at an earlier version. A gem's version has no packaging release, so it is
    // "8.10.0" there and "8.10.0-1" elsewhere; the gem row's uninstall command must name exactly
    // that old version and not the pinned one.
    InstalledPackage older = c.agent;
    older.version = c.gem ? "8.10.0" : "8.10.0-1";
    older.upstream = "8.10.0";
    EXPECT_EQ(t->Upgrade(f, older), c.upgrade);
    // One old package serves for all rows, since the swap lines expected here name it without its
    // version. How the version matters on SLES is tested further down.
    auto swap = t->Swap(f, InstalledPackage{"puppet-agent", "7.34.0-1.el9", "7.34.0"});
    if (c.swap.empty()) {
      EXPECT_EQ(swap.error().Message(), "replacing puppet-agent is not supported on Turris OS");
    } else {
      ASSERT_TRUE(swap) << swap.error().Message();
      EXPECT_EQ(*swap, c.swap);
    }
    EXPECT_EQ(t->Remove(c.agent, c.gem, {}), c.remove);
    EXPECT_EQ(t->Remove(c.agent, c.gem, {"acme-plugins", "acme-second"}), c.removeWithDependents);
    // Only the questions count here, so the result is thrown away: the yum reader makes an error
    // of an empty answer, while the others find no dependents in it. Either way the tool has no
    // new name to ask about, and one question per row is expected.
    std::vector<std::string> asked;
    (void)t->Dependents(c.agent, c.gem, [&](std::string_view line) {
      asked.emplace_back(line);
      return Answer{"", 0, {}};
    });
    EXPECT_EQ(asked, c.simulate);
  }
}

// A puppet.conf on the host before a fresh install: dpkg would ask about it
// (and meet the end of standard input), rpm leaves .rpmnew and asks nothing.
TEST(Tools, AFreshInstallOverAnExistingConfiguration) {
  const std::string f = "/tmp/agent.pkg";
  // Of the three package families only apt's line changes against the fresh install above; the yum
  // and rpm lines stay as they were.
  EXPECT_THAT(tool(host("ubuntu", "22.04", "jammy"))->Install(f, true),
              ElementsAre("apt install -y -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold " + f));
  EXPECT_THAT(tool(host("rocky", "9.4"))->Install(f, true), ElementsAre("yum install " + f + " -y"));
  EXPECT_THAT(tool(host("sles", "15.6"))->Install(f, true), ElementsAre("rpm -ivh " + f));
}

// SLES's swap: rpm itself where OpenVox's package obsoletes the old one (one
// transaction; a signature whose key the host lacks is a warning to rpm),
// zypper with "!OLD" where it does not (rpm would leave it beside).
TEST(Tools, SlesSwapsInOneTransaction) {
  // Swap decides by name and version together. puppet-agent 7.34.0 and 8.10.0 go through rpm,
  // while puppet-agent 9.1.0 and the package named puppet go through zypper. An old openvox-agent
  // is accepted too and takes the rpm line.
  auto t = tool(host("sles", "15.6"));
  const std::string f = "/tmp/openvox-agent-8.28.1-1.sles15.x86_64.rpm";
  struct Case {
    InstalledPackage old;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"puppet-agent", "7.34.0-1.sles15", "7.34.0"}, "rpm -Uvh " + f},
      {{"puppet-agent", "8.10.0-1.sles15", "8.10.0"}, "rpm -Uvh " + f},
      {{"openvox-agent", "7.36.0-1.sles15", "7.36.0"}, "rpm -Uvh " + f},
      {{"puppet", "7.29.1-1", "7.29.1"},
       "zypper --non-interactive --no-gpg-checks --no-refresh install " + f + " '!puppet'"},
      {{"puppet-agent", "9.1.0-1", "9.1.0"},
       "zypper --non-interactive --no-gpg-checks --no-refresh install " + f + " '!puppet-agent'"},
  };
  for (const auto& c : cases) {
    auto got = t->Swap(f, c.old);
    ASSERT_TRUE(got);
    // ElementsAre with one string also checks that there is a single command, which is what makes
    // the swap one transaction.
    EXPECT_THAT(*got, ElementsAre(c.want)) << c.old.name << " " << c.old.version;
  }
}

TEST(Tools, AgentFile) {
  // A row has one of three outcomes: a path and a file name, an error, or neither. The last is a
  // success without a file and must not be confused with a refusal.
  struct Case {
    std::string name;
    Identity host;
    std::string machine;
    std::string path, file, err;  // path "" and err "": no file (a gem)
  };
  // Rocky 8.10 must give "8", so the release is cut at the first dot and not rounded or shortened
  // by length. "9;reboot" is refused before it can reach a path. armv7l is refused on Ubuntu but
  // accepted on Turris OS, where a gem is installed and no file is looked up. An unknown code name
  // is not refused: the version then ends at its "+".
  const std::vector<Case> cases = {
      {"jammy", host("ubuntu", "22.04", "jammy"), "x86_64",
       "/openvox/apt/pool/openvox8/o/openvox-agent/openvox-agent_8.28.1-1+ubuntu22.04_amd64.deb",
       "openvox-agent_8.28.1-1+ubuntu22.04_amd64.deb", ""},
      {"noble arm", host("ubuntu", "24.04", "noble"), "aarch64",
       "/openvox/apt/pool/openvox8/o/openvox-agent/openvox-agent_8.28.1-1+ubuntu24.04_arm64.deb",
       "openvox-agent_8.28.1-1+ubuntu24.04_arm64.deb", ""},
      {"an unknown code name", host("ubuntu", "20.04", "focal"), "x86_64",
       "/openvox/apt/pool/openvox8/o/openvox-agent/openvox-agent_8.28.1-1+_amd64.deb",
       "openvox-agent_8.28.1-1+_amd64.deb", ""},
      {"debian without a code name", host("debian", "12"), "x86_64", "", "", "UBUNTU_CODENAME env variable not set"},
      {"rhel 9.4", host("rhel", "9.4"), "x86_64",
       "/openvox/yum/openvox8/el/9/x86_64/openvox-agent-8.28.1-1.el9.x86_64.rpm",
       "openvox-agent-8.28.1-1.el9.x86_64.rpm", ""},
      {"rocky 8.10 arm", host("rocky", "8.10"), "aarch64",
       "/openvox/yum/openvox8/el/8/aarch64/openvox-agent-8.28.1-1.el8.aarch64.rpm",
       "openvox-agent-8.28.1-1.el8.aarch64.rpm", ""},
      {"sles 15.6", host("sles", "15.6"), "x86_64",
       "/openvox/sles/openvox8/15/x86_64/openvox-agent-8.28.1-1.sles15.x86_64.rpm",
       "openvox-agent-8.28.1-1.sles15.x86_64.rpm", ""},
      {"a version with a command", host("rhel", "9;reboot"), "x86_64", "", "",
       "invalid VERSION_ID \"9;reboot\": the major release must be a number"},
      {"ubuntu on armv7l", host("ubuntu", "22.04", "jammy"), "armv7l", "", "",
       "no OpenVox agent package for armv7l on ubuntu"},
      {"sles on s390x", host("sles", "15.6"), "s390x", "", "", "no OpenVox agent package for s390x on sles"},
      {"turris on armv7l: a gem", host("turrisos", "7.0"), "armv7l", "", "", ""},
  };
  for (const auto& c : cases) {
    auto got = tool(c.host)->AgentFile(c.machine);
    if (!c.err.empty()) {
      // Compares the whole message, since it is what the user gets to read before anything has
      // run.
      EXPECT_EQ(got.error().Message(), c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    // The result has two layers: the Result tells success from refusal, and the optional inside it
    // tells a file from none. This row checks that the inner one is empty.
    if (c.path.empty()) {
      EXPECT_FALSE(got->has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(got->has_value()) << c.name;
    // The first star opens the Result, the arrow the optional; the two assertions above make both
    // steps valid.
    EXPECT_EQ((*got)->repositoryPath, c.path) << c.name;
    EXPECT_EQ((*got)->name, c.file) << c.name;
  }
}

// The locks each family's commands wait for (dnf 4's pid files from its
// dnf/lock.py: the rpm database's in its persistdir, the metadata's and
// the downloads' in its cachedir; yum 3's yum.pid).
TEST(Tools, LocksOfEachCommand) {
  // A Locks value has two lists: lock files first, then pid files. An empty pair means that the
  // command waits for nothing.
  struct Case {
    Identity host;
    std::string command;
    pkglock::Locks want;
  };
  // dpkg on its own waits for its database locks; apt also needs those of its package lists and
  // its download archive.
  const pkglock::Locks dpkg{{"/var/lib/dpkg/lock-frontend", "/var/lib/dpkg/lock"}, {}};
  const pkglock::Locks apt{{"/var/lib/dpkg/lock-frontend", "/var/lib/dpkg/lock", "/var/lib/apt/lists/lock",
                            "/var/cache/apt/archives/lock"},
                           {}};
  const pkglock::Locks yum{{"/var/lib/rpm/.rpm.lock"},
                           {"/var/run/yum.pid", "/var/lib/dnf/rpmdb_lock.pid", "/var/cache/dnf/metadata_lock.pid",
                            "/var/cache/dnf/download_lock.pid"}};
  const pkglock::Locks rpm{{"/var/lib/rpm/.rpm.lock"}, {}};
  // On SLES a plain rpm command waits for zypper's pid file as well, whereas on Rocky it waits for
  // the rpm database alone.
  const pkglock::Locks zypp{{"/var/lib/rpm/.rpm.lock"}, {"/run/zypp.pid"}};
  // The rows test how the first word is read. "/usr/bin/dnf" must count as dnf in spite of its
  // directory, and "puppet" and "echo" take no lock even on a host whose family has some. gem is
  // the same: of the two Turris tools only opkg has a lock. The hosts have no version, since these
  // lines do not depend on it.
  const std::vector<Case> cases = {
      {host("ubuntu"), "apt update", apt},
      {host("ubuntu"), "apt-get install -y x", apt},
      {host("ubuntu"), "dpkg -i x", dpkg},
      {host("ubuntu"), "puppet resource service puppet ensure=stopped", {}},
      {host("rocky"), "yum install -y iptables", yum},
      {host("rocky"), "/usr/bin/dnf remove x", yum},
      {host("rocky"), "rpm -e x", rpm},
      {host("sles"), "zypper install -y iptables", zypp},
      {host("sles"), "rpm -ivh /tmp/x.rpm", zypp},
      {host("turrisos"), "opkg update", {{"/var/lock/opkg.lock"}, {}}},
      {host("turrisos"), "gem install -v 8.28.1 --no-document openvox", {}},
      {host("turrisos"), "echo x", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(tool(c.host)->LocksFor(c.command), c.want) << c.host.id << ": " << c.command;
}

// The three commands are expected for hosts given by ID alone, so none of them may rest on
// VERSION_ID or a code name.
TEST(Tools, CACertificateCommandsByTheExactID) {
  struct Case {
    std::string id;
    CACommands want;
  };
  const std::vector<Case> cases = {
      {"ol", {"yum repolist", "rpm -q ca-certificates openssl", "yum install -y ca-certificates openssl"}},
      {"rocky", {"yum repolist", "rpm -q ca-certificates openssl", "yum install -y ca-certificates openssl"}},
      {"sles",
       {"zypper refresh", "rpm -q ca-certificates openssl ca-certificates-cacert ca-certificates-mozilla",
        "zypper install -y ca-certificates openssl ca-certificates-cacert ca-certificates-mozilla"}},
      {"debian", {"apt update", "dpkg-query -W ca-certificates openssl", "apt install -y ca-certificates"}},
      {"ubuntu", {"apt update", "dpkg-query -W ca-certificates openssl", "apt install -y ca-certificates"}},
      {"turrisos",
       {"opkg update", "opkg list-installed ca-certificates openssl",
        "opkg install libopenssl openssl-util libopenssl-conf"}},
  };
  for (const auto& c : cases) {
    CACommands got = tool(host(c.id))->CACertCommands();
    // CACommands has no operator==, so the fields are compared one by one; a field added to it
    // needs a line here.
    EXPECT_EQ(got.refreshCommand, c.want.refreshCommand) << c.id;
    EXPECT_EQ(got.checkCommand, c.want.checkCommand) << c.id;
    EXPECT_EQ(got.installCommand, c.want.installCommand) << c.id;
  }
}

TEST(Tools, WhatTheToolsLeaveOfAConfigurationFile) {
  EXPECT_THAT(tool(host("ubuntu"))->NewConfigSuffixes(), ElementsAre(".dpkg-dist", ".dpkg-new"));
  EXPECT_THAT(tool(host("ubuntu"))->SavedConfigSuffixes(), ElementsAre(".dpkg-old"));
  // Both families store their packages through rpm, so the suffixes are rpm's whichever command
  // was used.
  for (const char* id : {"rocky", "sles"}) {
    EXPECT_THAT(tool(host(id))->NewConfigSuffixes(), ElementsAre(".rpmnew")) << id;
    EXPECT_THAT(tool(host(id))->SavedConfigSuffixes(), ElementsAre(".rpmsave")) << id;
  }
  EXPECT_THAT(tool(host("turrisos"))->NewConfigSuffixes(), IsEmpty());
}

// Gives the braces in the rows below a type, so that a single package of three strings is read as
// a list with one entry.
std::vector<InstalledPackage> P(std::initializer_list<InstalledPackage> l) { return l; }

TEST(Parsers, PackageDatabases) {
  // Holding the reader as a std::function lets the four readers share one table, since they have
  // the same signature.
  struct Case {
    const char* name;
    std::function<std::vector<InstalledPackage>(std::string_view)> parse;
    std::string output;
    std::vector<InstalledPackage> want;
  };
  // The results come in the order of the tool's lines, not in that of kAgentPackages: the second
  // row expects puppet-agent before openvox-agent. A state left out of an expected package is
  // empty, so the triggers-pending row also checks that dpkg's word is turned into "whole". The
  // broken line "puppet\t" has two fields and facter is not an agent package, so neither is
  // expected. Of openvox's two gem versions the first one listed is taken.
  const std::vector<Case> cases = {
      {"dpkg: Debian's agent, the others unknown", ParseDpkgQuery,
       "puppet-agent\t7.23.0-1+deb12u1\tinstall ok installed\n"
       "dpkg-query: no packages found matching openvox-agent\n"
       "dpkg-query: no packages found matching puppet\n",
       P({{"puppet-agent", "7.23.0-1+deb12u1", "7.23.0"}})},
      {"dpkg: removed but its configuration kept, on hold, an epoch", ParseDpkgQuery,
       "puppet\t5.5.22-2\tdeinstall ok config-files\n"
       "puppet-agent\t1:7.28.0-1jammy\thold ok installed\n"
       "openvox-agent\t8.28.1-1+ubuntu22.04\tinstall ok installed\n",
       P({{"puppet-agent", "1:7.28.0-1jammy", "7.28.0"}, {"openvox-agent", "8.28.1-1+ubuntu22.04", "8.28.1"}})},
      // Any state but config-files and not-installed is a package there.
      {"dpkg: a removal cut short, a configuration that failed, triggers", ParseDpkgQuery,
       "openvox-agent\t8.28.1-1+ubuntu22.04\tdeinstall reinstreq half-installed\n"
       "puppet-agent\t7.28.0-1jammy\tinstall ok half-configured\n"
       "puppet\t7.23.0-1\tinstall ok triggers-pending\n",
       P({{"openvox-agent", "8.28.1-1+ubuntu22.04", "8.28.1", "half-installed"},
          {"puppet-agent", "7.28.0-1jammy", "7.28.0", "half-configured"},
          {"puppet", "7.23.0-1", "7.23.0"}})},
      {"dpkg: unpacked, another package, a broken line", ParseDpkgQuery,
       "puppet-agent\t7.23.0\tinstall ok unpacked\nfacter\t4.2\tinstall ok installed\npuppet\t\n"
       "openvox-agent\t8.28.1-1\tunknown ok not-installed\n",
       P({{"puppet-agent", "7.23.0", "7.23.0", "unpacked"}})},
      {"rpm: Puppet's agent, the others not installed", ParseRpmQuery,
       "package openvox-agent is not installed\npuppet-agent\t7.34.0\t1.el9\npackage puppet is not installed\n",
       P({{"puppet-agent", "7.34.0-1.el9", "7.34.0"}})},
      {"rpm: EPEL's puppet", ParseRpmQuery, "puppet\t7.29.1\t1.el8\n", P({{"puppet", "7.29.1-1.el8", "7.29.1"}})},
      {"rpm: nothing", ParseRpmQuery,
       "package openvox-agent is not installed\npackage puppet-agent is not installed\n", {}},
      {"opkg", ParseOpkgList, "ruby - 3.1.2-1\npuppet - 7.20.0-1 - Puppet agent\nbusybox - 1.36.0\n",
       P({{"puppet", "7.20.0-1", "7.20.0"}})},
      {"gem: several versions, a default gem", ParseGemList,
       "\n*** LOCAL GEMS ***\n\nopenvox (8.28.1, 8.10.0)\npuppet (default: 7.30.0)\nfacter (4.10.0)\n",
       P({{"openvox", "8.28.1", "8.28.1"}, {"puppet", "7.30.0", "7.30.0"}})},
      {"gem: platform", ParseGemList, "puppet (6.28.0 ruby)\n", P({{"puppet", "6.28.0", "6.28.0"}})},
      {"gem: nothing", ParseGemList, "", {}},
  };
  // InstalledPackage's comparison covers the state too, so a half-installed package that came out
  // as whole would fail here.
  for (const auto& c : cases) EXPECT_EQ(c.parse(c.output), c.want) << c.name;
}

// The tools' answers as the real ones give them (Debian's apt-get 2.6,
// dnf 4.14, rpm 4.18 and gem 3.3, asked about test packages in scratch
// roots; opkg's as its source writes it).
TEST(Parsers, SimulatedRemovals) {
  using Parse = std::function<Result<std::vector<std::string>>(std::string_view, int)>;
  // These two readers need the agent's name to leave it out of the result; the lambdas fix it so
  // that they fit the signature of the other three.
  auto apt = [](std::string_view o, int code) { return ParseAptSimulation(o, code, "openvox-agent"); };
  auto yum = [](std::string_view o, int code) { return ParseYumSimulation(o, code, "openvox-agent"); };
  // The exit code belongs to the input: the same words can mean different things with 0 and with
  // 1. An empty want with an empty err expects a good answer that names nothing.
  struct Case {
    const char* name;
    Parse parse;
    std::string output;
    int exitCode;
    std::vector<std::string> want;
    std::string err;  // the error instead
  };
  // The yum and rpm rows with dependents exit with 1 or 2 and still succeed, while apt-get's 100
  // fails and its three lines are joined into the message. dnf's long name has its other columns
  // on the next line, which must not yield "noarch" as a package. acme-second stands in two rpm
  // lines, and acme-plugin under two versions of the gem; each is expected once. The last row
  // shows a name that is parsed correctly, down to "$(reboot)", and then refused.
  const std::vector<Case> cases = {
      {"apt-get -s: two dependents", apt,
       "Reading package lists...\nBuilding dependency tree...\nThe following packages will be REMOVED:\n"
       "  acme-puppet-plugins acme-second openvox-agent\n"
       "0 upgraded, 0 newly installed, 3 to remove and 0 not upgraded.\n"
       "Remv acme-second [2.0-1]\nRemv acme-puppet-plugins [1.0]\nRemv openvox-agent [8.28.1-1+ubuntu22.04]\n",
       0, {"acme-second", "acme-puppet-plugins"}, ""},
      {"apt-get -s: none; a foreign architecture", apt,
       "Remv libacme:i386 [1]\nRemv openvox-agent [8.28.1-1+ubuntu22.04]\n", 0, {"libacme"}, ""},
      {"apt-get -s: a package to reinstall", apt,
       "Reading package lists...\nBuilding dependency tree...\n"
       "E: The package openvox-agent needs to be reinstalled, but I can't find an archive for it.\n",
       100, {},
       "apt-get: Reading package lists... Building dependency tree... E: The package openvox-agent needs to be "
       "reinstalled, but I can't find an archive for it."},
      {"dnf: dependents", yum,
       "No repository match: *\nDependencies resolved.\n"
       "================================================================================\n"
       " Package                  Arch        Version                Repository    Size\n"
       "================================================================================\n"
       "Removing:\n"
       " openvox-agent            x86_64      8.28.1-1.sles15        @System       82  \n"
       "Removing dependent packages:\n"
       " acme-puppet-plugins      noarch      1.0-1                  @System        2  \n"
       " acme-second              noarch      1.0-1                  @System        2  \n"
       "\nTransaction Summary\n"
       "================================================================================\n"
       "Remove  3 Packages\n\nFreed space: 86  \nOperation aborted.\n",
       1, {"acme-puppet-plugins", "acme-second"}, ""},
      {"dnf: a long name on a line of its own, what it would take unasked", yum,
       "Removing:\n openvox-agent   x86_64   8.28.1-1.el9   @System   82\n"
       "Removing dependent packages:\n a-very-long-package-name-that-dnf-writes-on-its-own-line\n"
       "                          noarch   1.0-1   @System   2\n"
       "Removing unused dependencies:\n libacme   x86_64   1-1   @System   2\n\nTransaction Summary\n",
       1, {"a-very-long-package-name-that-dnf-writes-on-its-own-line", "libacme"}, ""},
      {"dnf: nothing else", yum,
       "Dependencies resolved.\nRemoving:\n openvox-agent   x86_64   8.28.1-1.el9   @System   82\n\n"
       "Transaction Summary\nRemove  1 Package\nOperation aborted.\n",
       1, {}, ""},
      {"yum 3: its own words", yum,
       "Resolving Dependencies\n================\n Package   Arch   Version   Repository   Size\n"
       "================\nRemoving:\n openvox-agent   x86_64   8.28.1-1.el7   installed   82 M\n"
       "Removing for dependencies:\n acme-puppet-plugins   noarch   1.0-1   installed   2 k\n\n"
       "Transaction Summary\nRemove  1 Package (+1 Dependent package)\nExiting on user command\n",
       1, {"acme-puppet-plugins"}, ""},
      {"dnf: an error", yum, "Error: rpmdb open failed\n", 1, {}, "yum: Error: rpmdb open failed"},
      {"rpm -e --test: a dependent", ParseRpmEraseTest,
       "error: Failed dependencies:\n\tpuppet-agent >= 7 is needed by (installed) acme-puppet-plugins-1.0-1.noarch\n",
       1, {"acme-puppet-plugins"}, ""},
      {"rpm -e --test: an epoch, no arch, twice", ParseRpmEraseTest,
       "error: Failed dependencies:\n\tacme-puppet-plugins is needed by (installed) acme-second-1:2.0-1\n"
       "\topenvox-agent is needed by (installed) acme-second-1:2.0-1\n",
       2, {"acme-second"}, ""},
      {"rpm -e --test: none", ParseRpmEraseTest, "", 0, {}, ""},
      {"rpm -e --test: not installed", ParseRpmEraseTest, "error: package openvox-agent is not installed\n", 1, {},
       "rpm: error: package openvox-agent is not installed"},
      {"gem dependency -R", ParseGemReverse,
       "Gem openvox-8.10.0\n  Used by\n    acme-plugin-1.0 (openvox (>= 1))\n\n"
       "Gem openvox-8.28.1\n  facter (>= 4.0)\n  Used by\n    acme-plugin-1.0 (openvox (>= 1))\n"
       "    nokogiri-1.13.0-x86_64-linux (openvox (>= 1))\n\n",
       0, {"acme-plugin", "nokogiri"}, ""},
      {"gem dependency -R: none", ParseGemReverse, "Gem acme-second-2.0\n  acme-plugin (>= 1)\n\n", 0, {}, ""},
      {"gem dependency -R: no such gem", ParseGemReverse, "No gems found matching ^nosuch$ (>= 0)\n", 1, {},
       "gem: No gems found matching ^nosuch$ (>= 0)"},
      {"opkg whatdepends", ParseOpkgWhatDepends,
       "Root set:\n  openvox-agent\nWhat depends on root set\n\tacme-plugin\t1.0\tdepends on openvox-agent\n", 0,
       {"acme-plugin"}, ""},
      {"a name no command line takes", ParseRpmEraseTest,
       "\tx is needed by (installed) $(reboot)-1-1.noarch\n", 1, {},
       "rpm names a package this program cannot put on a command line: \"$(reboot)\""},
  };
  for (const auto& c : cases) {
    auto got = c.parse(c.output, c.exitCode);
    // A row with an error has no list to compare, and reading one from a failed result would not
    // be valid.
    if (!c.err.empty()) {
      EXPECT_EQ(got.error().Message(), c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// Where a tool names only the packages that need those it is asked about,
// it is asked again with them, until it names no more.
TEST(Tools, DependentsThroughOneAnother) {
  // The map plays the package database: it knows an answer for each line the tool may ask. asked
  // fixes the number and the order of the questions, want the names found.
  struct Case {
    std::string name;
    Identity host;
    bool gem;
    std::map<std::string, Answer> answers;  // command line -> answer
    std::vector<std::string> asked, want;
  };
  // rpm gets the whole list again in each round, because it names the next level only once the
  // level before is part of the removal. gem is asked about each new name alone. In both rows a
  // last question that brings no name ends the search. dnf works out the whole transaction itself,
  // so one question is enough.
  const std::vector<Case> cases = {
      {"sles: rpm -e --test, twice",
       host("sles", "15.6"),
       false,
       {{"env LC_ALL=C rpm -e --test openvox-agent",
         {"error: Failed dependencies:\n\tpuppet-agent is needed by (installed) acme-plugins-1.0-1.noarch\n", 1, {}}},
        {"env LC_ALL=C rpm -e --test openvox-agent acme-plugins",
         {"error: Failed dependencies:\n\tacme-plugins is needed by (installed) acme-second-1.0-1.noarch\n", 1, {}}},
        {"env LC_ALL=C rpm -e --test openvox-agent acme-plugins acme-second", {"", 0, {}}}},
       {"env LC_ALL=C rpm -e --test openvox-agent", "env LC_ALL=C rpm -e --test openvox-agent acme-plugins",
        "env LC_ALL=C rpm -e --test openvox-agent acme-plugins acme-second"},
       {"acme-plugins", "acme-second"}},
      {"turris: gem, name by name",
       host("turrisos"),
       true,
       {{"gem dependency -R '^openvox$'", {"Gem openvox-8.28.1\n  Used by\n    acme-plugin-1.0 (openvox (>= 1))\n", 0, {}}},
        {"gem dependency -R '^acme-plugin$'",
         {"Gem acme-plugin-1.0\n  openvox (>= 1)\n  Used by\n    acme-second-2.0 (acme-plugin (>= 1))\n", 0, {}}},
        {"gem dependency -R '^acme-second$'", {"Gem acme-second-2.0\n  acme-plugin (>= 1)\n", 0, {}}}},
       {"gem dependency -R '^openvox$'", "gem dependency -R '^acme-plugin$'", "gem dependency -R '^acme-second$'"},
       {"acme-plugin", "acme-second"}},
      {"rocky: dnf names them all at once",
       host("rocky", "9.4"),
       false,
       {{"env LC_ALL=C yum remove --assumeno '--disablerepo=*' --noautoremove openvox-agent",
         {"Removing:\n openvox-agent x86_64 8.28.1-1.el9 @System 82\nRemoving dependent packages:\n"
          " acme-plugins noarch 1.0-1 @System 2\n acme-second noarch 1.0-1 @System 2\n",
          1,
          {}}}},
       {"env LC_ALL=C yum remove --assumeno '--disablerepo=*' --noautoremove openvox-agent"},
       {"acme-plugins", "acme-second"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> asked;
    InstalledPackage agent{c.gem ? "openvox" : "openvox-agent", "8.28.1", "8.28.1"};
    auto got = tool(c.host)->Dependents(agent, c.gem, [&](std::string_view line) {
      asked.emplace_back(line);
      auto it = c.answers.find(std::string(line));
      // A line the map does not know gets a nonzero exit and no dependents, which the readers turn
      // into an error. A wrong question therefore stops the row at the assertion below, with
      // "unexpected" in its message.
      return it == c.answers.end() ? Answer{"unexpected", 9, {}} : it->second;
    });
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
    // The right names alone would not show a needless extra round; this comparison does.
    EXPECT_EQ(asked, c.asked);
  }
  // A tool that cannot be started: its error.
  auto got = tool(host("ubuntu"))->Dependents(InstalledPackage{"openvox-agent", "8.28.1-1", "8.28.1"}, false,
                                              [](std::string_view) {
                                                return Answer{"", 0, Error("exec: \"apt-get\": not found")};
                                              });
  // The exit code is 0 and the output empty, as for a command that could not start. The text must
  // come from err, since the exit status would say nothing about the cause.
  EXPECT_EQ(got.error().Message(), "apt-get: exec: \"apt-get\": not found");
}

TEST(Versions, MajorReleaseAndDebianUpstream) {
  // nullopt stands for a refusal, while an empty string is a valid result: "" and ".5" have
  // nothing before the first dot and pass. A blank is enough to be refused, as "9 4" shows.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"9.4", "9"}, {"15.6", "15"}, {"7", "7"}, {"8.10", "8"}, {"", ""}, {".5", ""},
      {"9 4", std::nullopt}, {"x.1", std::nullopt}, {"$(id)", std::nullopt},
  };
  for (const auto& [in, want] : cases) {
    auto got = MajorRelease(in);
    if (want) {
      ASSERT_TRUE(got.has_value()) << in;
      EXPECT_EQ(*got, *want);
    } else {
      // The message quotes the whole VERSION_ID, not just the part before the dot, so "x.1"
      // appears in full.
      EXPECT_EQ(got.error().Message(), "invalid VERSION_ID \"" + in + "\": the major release must be a number");
    }
  }
  // Here both cuts apply: the epoch "1:" goes from the front and "-1+deb12u1" from the end. The
  // next line has neither and must come back unchanged.
  EXPECT_EQ(DebianUpstream("1:7.23.0-1+deb12u1"), "7.23.0");
  EXPECT_EQ(DebianUpstream("8.28.1"), "8.28.1");
  EXPECT_EQ(UbuntuReleasePart("resolute"), "ubuntu26.04");
  EXPECT_EQ(UbuntuReleasePart("focal"), "");
}

}  // namespace
}  // namespace fenwarde::pkgtool
