/*
 * Checks FindHolder against real processes and lock files under a temporary root, and ToolOf on
 * plain strings. LockHolder supplies a process with a chosen command name, which holds a record
 * lock when given a path. It has to be another process: F_GETLK does not report the caller's own
 * locks, and a pid file naming the caller is ignored.
 */
#include "internal/pkglock/pkglock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/lockholder.h"
#include "tests/support/support.h"

namespace fenwarde::pkglock {
namespace {

namespace fs = std::filesystem;

using testing::LockHolder;

TEST(FindHolder, RecordLocksNameTheHolder) {
  testing::TempDir root;
  fs::create_directories(root.path() / "var/lib/dpkg");
  const Locks dpkg{{"/var/lib/dpkg/lock-frontend", "/var/lib/dpkg/lock"}, {}};
  EXPECT_FALSE(FindHolder(dpkg, root.path().string())) << "no lock file: free";
  root.Write("var/lib/dpkg/lock-frontend", "");
  EXPECT_FALSE(FindHolder(dpkg, root.path().string())) << "a file nobody locks: free";
  {
    // Locks the second path of the list while lock-frontend exists unlocked, so the search must go
    // on past a free file.
    LockHolder holder((root.path() / "var/lib/dpkg/lock").string());
    ASSERT_TRUE(holder.locked());
    auto h = FindHolder(dpkg, root.path().string());
    ASSERT_TRUE(h);
    EXPECT_EQ(h->lock, (root.path() / "var/lib/dpkg/lock").string());
    EXPECT_EQ(h->pid, holder.pid());
    // Linux keeps at most 15 characters of a command name, which is the length of
    // "unattended-upgr".
    EXPECT_EQ(h->Text(), "unattended-upgr (pid " + std::to_string(holder.pid()) + ")");
    EXPECT_FALSE(FindHolder(Locks{{"/var/lib/rpm/.rpm.lock"}, {}}, root.path().string())) << "another lock";
    EXPECT_FALSE(FindHolder(Locks{}, root.path().string())) << "no locks";
  }
  EXPECT_FALSE(FindHolder(dpkg, root.path().string())) << "released when the holder ends";
}

// A pid file counts while its process is a package tool: yum 3's and
// zypper's ("PID\n"), dnf 4's (the pid alone, without a line feed).
TEST(FindHolder, PidFilesCountOnlyForPackageTools) {
  testing::TempDir root;
  fs::create_directories(root.path() / "var/run");
  fs::create_directories(root.path() / "var/lib/dnf");
  const Locks yum{{}, {"/var/run/yum.pid", "/var/lib/dnf/rpmdb_lock.pid"}};
  struct Case {
    const char* name;
    bool counts;
  };
  for (const Case& c : {Case{"yum", true}, Case{"dnf", true}, Case{"dnf-3", true}, Case{"packagekitd", true},
                        Case{"sshd", false}, Case{"bash", false}}) {
    LockHolder child("", c.name);
    ASSERT_TRUE(child.locked());
    // From the second round on, this file still names the last child. It is searched first, so it
    // must go before the other pid file is tested alone.
    fs::remove(root.path() / "var/run/yum.pid");
    root.Write("var/lib/dnf/rpmdb_lock.pid", std::to_string(child.pid()));
    auto h = FindHolder(yum, root.path().string());
    EXPECT_EQ(h.has_value(), c.counts) << c.name;
    if (h) {
      EXPECT_EQ(h->lock, (root.path() / "var/lib/dnf/rpmdb_lock.pid").string());
    }
    // The digits end at the line feed, so "812\n" and "812" both read as 812.
    root.Write("var/run/yum.pid", std::to_string(child.pid()) + "\n");
    EXPECT_EQ(FindHolder(yum, root.path().string()).has_value(), c.counts) << c.name;
    EXPECT_EQ(IsPackageTool(child.pid()), c.counts) << c.name;
  }
  // The holder gone: its pid file is stale.
  EXPECT_FALSE(FindHolder(yum, root.path().string()));
}

// A record lock counts whatever its holder is called; the package tool check applies to pid files
// only.
TEST(FindHolder, TheHoldersNameLosesItsControlCharacters) {
  testing::TempDir root;
  fs::create_directories(root.path() / "var/lock");
  // Any process may name itself with escape sequences.
  LockHolder child((root.path() / "var/lock/opkg.lock").string(), "\x1b[2Jopkg\a\x7f");
  ASSERT_TRUE(child.locked());
  auto h = FindHolder(Locks{{"/var/lock/opkg.lock"}, {}}, root.path().string());
  ASSERT_TRUE(h);
  // The escape, bell and delete characters go; "[2J" is printable and stays.
  EXPECT_EQ(h->name, "[2Jopkg");
  EXPECT_EQ(h->Text(), "[2Jopkg (pid " + std::to_string(child.pid()) + ")");
}

// Leading blanks are skipped, then the word is cut after its last slash: "/usr/bin/rpm" gives
// "rpm". An empty line gives an empty name.
TEST(ToolOf, FirstWordWithoutDirectory) {
  EXPECT_EQ(ToolOf("apt install -y x"), "apt");
  EXPECT_EQ(ToolOf("  /usr/bin/rpm -ivh x"), "rpm");
  EXPECT_EQ(ToolOf(""), "");
}

}  // namespace
}  // namespace fenwarde::pkglock
