#include "internal/interrupt/interrupt.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "tests/support/support.h"

extern char** environ;

namespace fenwarde::interrupt {
namespace {

using namespace std::chrono_literals;
using fenwarde::testing::ReadFile;
using fenwarde::testing::TempDir;

// Starts `sh -c script` the way the runners do: the leader of a session of
// its own, with no blocked signals.
Error spawnShell(const std::string& script, pid_t& pid) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
  std::string a0 = "sh", a1 = "-c", a2 = script;
  char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
  int rc = ::posix_spawn(&pid, "/bin/sh", nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Error("posix_spawn: " + std::string(strerror(rc)));
  return {};
}

// A bounded wait for a file the child writes once it is ready (a readiness
// wait, not a timing check).
void waitForFile(const std::filesystem::path& p) {
  for (int i = 0; i < 2000 && !std::filesystem::exists(p); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(std::filesystem::exists(p)) << p;
}

int waitStatus(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Gone, or ended and waiting for init to reap it.
bool dead(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  auto paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

bool eventuallyDead(pid_t pid) {
  for (int i = 0; i < 2000 && !dead(pid); ++i) std::this_thread::sleep_for(5ms);
  return dead(pid);
}

class InterruptTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetForTesting(); }
  void TearDown() override { ResetForTesting(); }
};

TEST_F(InterruptTest, SignalNames) {
  struct Case {
    int sig;
    const char* want;
  } cases[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}, {SIGKILL, "SIGKILL"}, {1000, "signal 1000"}};
  for (const auto& c : cases) EXPECT_EQ(Name(c.sig), c.want) << c.sig;
}

TEST_F(InterruptTest, TheFirstStopSignalNamesTheError) {
  EXPECT_EQ(Received(), 0);
  EXPECT_FALSE(Err());
  Deliver(SIGTERM);
  Deliver(SIGINT);
  EXPECT_EQ(Received(), SIGTERM);
  EXPECT_EQ(Count(), 2);
  Error e = Err();
  EXPECT_EQ(e.Message(), "interrupted by SIGTERM");
  EXPECT_TRUE(e.Is(ErrInterrupted()));
}

TEST_F(InterruptTest, HangupDoesNotStop) {
  Deliver(SIGHUP);
  EXPECT_TRUE(HungUp());
  EXPECT_EQ(Received(), 0);
  EXPECT_FALSE(Err());
  EXPECT_TRUE(SleepFor(1ms));
}

TEST_F(InterruptTest, NothingStartsOnceStopping) {
  Deliver(SIGINT);
  Group g;
  bool called = false;
  Error e = Start(g, [&](pid_t&) {
    called = true;
    return Error();
  });
  EXPECT_FALSE(called);
  EXPECT_EQ(e.Message(), "interrupted by SIGINT");
  EXPECT_EQ(g.Pid(), -1);
}

TEST_F(InterruptTest, SleepAndWakeDescriptorEndAtTheSignal) {
  struct pollfd p {WakeFd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  std::atomic<bool> sleeping{false};
  std::thread t([&] {
    sleeping = true;
    std::this_thread::sleep_for(20ms);
    Deliver(SIGINT);
  });
  EXPECT_FALSE(SleepFor(1h));  // returns only because of the signal
  t.join();
  EXPECT_EQ(::poll(&p, 1, 0), 1);
  EXPECT_FALSE(SleepFor(1h)) << "a stopping install does not sleep";
}

TEST_F(InterruptTest, TheCommandsGroupReceivesTheSignal) {
  TempDir dir;
  auto log = dir.path() / "log", ready = dir.path() / "ready", child = dir.path() / "child";
  // The leader and a child of its own in the same group: both get SIGTERM.
  std::string script = "sleep 100 & echo $! >" + child.string() + "; trap 'echo TERM >" + log.string() +
                       "; exit 3' TERM; echo >" + ready.string() + "; wait";
  Group g;
  ASSERT_FALSE(Start(g, [&](pid_t& pid) { return spawnShell(script, pid); }));
  waitForFile(ready);
  Deliver(SIGTERM);
  int status = waitStatus(g.Pid());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
  EXPECT_EQ(ReadFile(log), "TERM\n");
  EXPECT_TRUE(eventuallyDead(std::stoi(ReadFile(child)))) << "the command's own child was stopped too";
  g.Release();
}

struct BoundCase {
  const char* name;
  std::chrono::milliseconds stopWait;
  bool secondSignal;
};

void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.name; }

class BoundTest : public InterruptTest, public ::testing::WithParamInterface<BoundCase> {};

// A command that ignores its stop signal is killed: after the bound, or at
// once on a second signal (the bound of an hour would otherwise hold the
// test until ctest's limit).
TEST_P(BoundTest, ACommandThatIgnoresTheSignalIsKilled) {
  ResetForTesting(Options{GetParam().stopWait});
  TempDir dir;
  auto ready = dir.path() / "ready", child = dir.path() / "child";
  Group g;
  ASSERT_FALSE(Start(g, [&](pid_t& pid) {
    return spawnShell("trap '' TERM INT; sleep 100 & echo $! >" + child.string() + "; echo >" + ready.string() +
                          "; wait; sleep 100",
                      pid);
  }));
  waitForFile(ready);
  pid_t pgid = g.Pid();
  Deliver(SIGTERM);
  if (GetParam().secondSignal) Deliver(SIGINT);
  int status = waitStatus(pgid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  g.Release();
  EXPECT_TRUE(eventuallyDead(std::stoi(ReadFile(child)))) << "the sleep of the group was killed too";
}

INSTANTIATE_TEST_SUITE_P(Stop, BoundTest,
                         ::testing::Values(BoundCase{"bound", 50ms, false}, BoundCase{"second_signal", 1h, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(InterruptTest, NothingHappensAfterClose) {
  Close();
  Deliver(SIGINT);
  EXPECT_EQ(Received(), 0);
}

// The real path: signals sent to the process reach the receiving thread.
TEST_F(InterruptTest, RealSignalsAreReceived) {
  Install();
  ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
  for (int i = 0; i < 2000 && !HungUp(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(HungUp());
  EXPECT_EQ(Received(), 0);
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_FALSE(SleepFor(1h));
  EXPECT_EQ(Received(), SIGTERM);
}

}  // namespace
}  // namespace fenwarde::interrupt
