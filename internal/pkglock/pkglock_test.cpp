#include "internal/pkglock/pkglock.h"

#include <fcntl.h>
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

TEST(FindHolder, PidFilesCountWhileTheirProcessLives) {
  testing::TempDir root;
  fs::create_directories(root.path() / "run");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::prctl(PR_SET_NAME, "zypper");
    char c = 'r';
    (void)!::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  ::close(ready[1]);
  ASSERT_EQ(::read(ready[0], &c, 1), 1);  // named by now
  ::close(ready[0]);
  root.Write("run/zypp.pid", std::to_string(child) + "\n");
  auto h = FindHolder("zypper", root.path().string());
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Text(), "zypper (pid " + std::to_string(child) + ")");
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(FindHolder("zypper", root.path().string())) << "a stale pid file";
  root.Write("run/zypp.pid", "garbage");
  EXPECT_FALSE(FindHolder("zypper", root.path().string()));
}

TEST(ToolOf, FirstWordWithoutDirectory) {
  EXPECT_EQ(ToolOf("apt install -y x"), "apt");
  EXPECT_EQ(ToolOf("  /usr/bin/rpm -ivh x"), "rpm");
  EXPECT_EQ(ToolOf(""), "");
}

TEST(IsPackageTool, TheToolsWithLocks) {
  for (const char* t : {"apt", "apt-get", "dpkg", "yum", "dnf", "rpm", "zypper", "opkg"}) EXPECT_TRUE(IsPackageTool(t)) << t;
  for (const char* t : {"gem", "puppet", "mkdir", "echo", ""}) EXPECT_FALSE(IsPackageTool(t)) << t;
}

}  // namespace
}  // namespace fenwarde::pkglock
