/*
 * Exercises the installer lock on real files in temporary directories: refusal while it is held,
 * reuse after release, and paths that can't be locked. The tests check exact messages as well as
 * the ErrAlreadyRunning identity, since callers can tell "someone else runs" from "no lock
 * possible" only by the latter.
 */
#include "internal/instance/instance.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/support.h"

namespace fenwarde::instance {
namespace {

using fenwarde::testing::ReadFile;
using fenwarde::testing::TempDir;

TEST(Instance, ASecondInstallerIsRefusedWithTheHoldersPid) {
  TempDir dir;
  std::string path = (dir.path() / "fenwarde-install.lock").string();
  auto first = Acquire(path);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(ReadFile(path), std::to_string(::getpid()) + "\n");

  // A second holder is another open of the file, in this process or another.
  auto second = Acquire(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(),
            "another fenwarde-install is already running (pid " + std::to_string(::getpid()) + ")");
  EXPECT_TRUE(second.error().Is(ErrAlreadyRunning()));

  // Acquire opens the file anew, so the child conflicts with the lock even though it inherited the
  // parent's descriptor. _exit skips destructors, so the child doesn't remove the directory the
  // parent still uses; 7 means refused.
  pid_t child = ::fork();
  if (child == 0) _exit(Acquire(path) ? 0 : 7);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 7);

  // Released with its holder: the next one takes it and writes its own pid.
  *first = Lock();
  auto third = Acquire(path);
  ASSERT_TRUE(third) << third.error().Message();
}

TEST(Instance, AHolderThatWroteNoPidIsStillRefused) {
  TempDir dir;
  std::string path = (dir.path() / "lock").string();
  auto first = Acquire(path);
  ASSERT_TRUE(first);
  // Emptying the file removes the pid but not the lock, which belongs to the open file. The second
  // Acquire polls 25 times, 20 ms apart, before it gives up on a pid.
  ASSERT_EQ(::truncate(path.c_str(), 0), 0);
  auto second = Acquire(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "another fenwarde-install is already running");
}

TEST(Instance, NoLockWhereNoneCanBeTaken) {
  TempDir dir;
  struct Case {
    std::string path;
    std::string err;
  } cases[] = {
      {(dir.path() / "missing" / "lock").string(),
       "open " + (dir.path() / "missing" / "lock").string() + ": no such file or directory"},
      {dir.path().string(), "open " + dir.path().string() + ": is a directory"},
  };
  // Opening a FIFO succeeds here without blocking, so the refusal comes from the file type check
  // and has its own message.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  for (const auto& c : cases) {
    auto r = Acquire(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().Message(), c.err);
    EXPECT_FALSE(r.error().Is(ErrAlreadyRunning()));
  }
  auto fifo = Acquire((dir.path() / "fifo").string());
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().Message(), "open " + (dir.path() / "fifo").string() + ": not a regular file");
}

}  // namespace
}  // namespace fenwarde::instance
