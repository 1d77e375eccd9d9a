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
  fs::create_directories(root.path() / "var/lib/rpm");
  EXPECT_FALSE(FindHolder("apt", root.path().string())) << "no lock file: free";
  root.Write("var/lib/dpkg/lock-frontend", "");
  EXPECT_FALSE(FindHolder("apt", root.path().string())) << "a file nobody locks: free";
  {
    LockHolder holder((root.path() / "var/lib/dpkg/lock").string());
    ASSERT_TRUE(holder.locked());
    auto h = FindHolder("apt", root.path().string());
    ASSERT_TRUE(h);
    EXPECT_EQ(h->lock, (root.path() / "var/lib/dpkg/lock").string());
    EXPECT_EQ(h->pid, holder.pid());
    EXPECT_EQ(h->Text(), "unattended-upgr (pid " + std::to_string(holder.pid()) + ")");
    EXPECT_TRUE(FindHolder("dpkg", root.path().string()));
    EXPECT_FALSE(FindHolder("yum", root.path().string())) << "another tool's lock";
    EXPECT_FALSE(FindHolder("gem", root.path().string()));
  }
  EXPECT_FALSE(FindHolder("apt", root.path().string())) << "released when the holder ends";
  {
    LockHolder holder((root.path() / "var/lib/rpm/.rpm.lock").string());
    ASSERT_TRUE(holder.locked());
    for (const char* tool : {"rpm", "yum", "dnf"}) EXPECT_TRUE(FindHolder(tool, root.path().string())) << tool;
    EXPECT_FALSE(FindHolder("zypper", root.path().string()));
  }
}

TEST(FindHolder, AptAlsoWaitsForTheListsAndArchivesLocks) {
  testing::TempDir root;
  fs::create_directories(root.path() / "var/lib/apt/lists");
  fs::create_directories(root.path() / "var/cache/apt/archives");
  for (const char* lock : {"var/lib/apt/lists/lock", "var/cache/apt/archives/lock"}) {
    LockHolder holder((root.path() / lock).string());
    ASSERT_TRUE(holder.locked());
    for (const char* tool : {"apt", "apt-get"}) {
      auto h = FindHolder(tool, root.path().string());
      ASSERT_TRUE(h) << tool << " " << lock;
      EXPECT_EQ(h->lock, (root.path() / lock).string());
    }
    EXPECT_FALSE(FindHolder("dpkg", root.path().string())) << "dpkg takes only its own locks";
  }
}

TEST(FindHolder, PidFilesCountOnlyForPackageTools) {
  testing::TempDir root;
  fs::create_directories(root.path() / "var/run");
  fs::create_directories(root.path() / "run");
  struct Case {
    const char* name;
    bool counts;
  };
  for (const Case& c : {Case{"yum", true}, Case{"packagekitd", true}, Case{"sshd", false}, Case{"bash", false}}) {
    LockHolder child("", c.name);
    ASSERT_TRUE(child.locked());
    root.Write("var/run/yum.pid", std::to_string(child.pid()) + "\n");
    root.Write("run/zypp.pid", std::to_string(child.pid()) + "\n");
    EXPECT_EQ(FindHolder("yum", root.path().string()).has_value(), c.counts) << c.name;
    EXPECT_EQ(FindHolder("zypper", root.path().string()).has_value(), c.counts) << c.name;
    EXPECT_EQ(IsPackageTool(child.pid()), c.counts) << c.name;
  }
}

TEST(FindHolder, TheHoldersNameLosesItsControlCharacters) {
  testing::TempDir root;
  fs::create_directories(root.path() / "var/lock");
  // Any process may name itself with escape sequences.
  LockHolder child((root.path() / "var/lock/opkg.lock").string(), "\x1b[2Jopkg\a\x7f");
  ASSERT_TRUE(child.locked());
  auto h = FindHolder("opkg", root.path().string());
  ASSERT_TRUE(h);
  EXPECT_EQ(h->name, "[2Jopkg");
  EXPECT_EQ(h->Text(), "[2Jopkg (pid " + std::to_string(child.pid()) + ")");
}

TEST(ToolOf, FirstWordWithoutDirectory) {
  EXPECT_EQ(ToolOf("apt install -y x"), "apt");
  EXPECT_EQ(ToolOf("  /usr/bin/rpm -ivh x"), "rpm");
  EXPECT_EQ(ToolOf(""), "");
}

TEST(ToolHasLocks, TheToolsWithLocks) {
  for (const char* t : {"apt", "apt-get", "dpkg", "yum", "dnf", "rpm", "zypper", "opkg"}) EXPECT_TRUE(ToolHasLocks(t)) << t;
  for (const char* t : {"gem", "puppet", "mkdir", "echo", ""}) EXPECT_FALSE(ToolHasLocks(t)) << t;
}

}  // namespace
}  // namespace fenwarde::pkglock
