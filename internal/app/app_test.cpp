/*
 * Checks the confirmation question and the refusals of a dry run. The question reads its answer
 * from a real pipe and writes into a StringWriter, so both the decision and the exact text are
 * compared. The dry-run test makes its calls between Begin and EndForTesting and then looks for
 * traces in a temporary directory. The stop signal and the dry-run switch outlive a single call,
 * so the tests that set them also clear them, or later tests would inherit them.
 */
#include "internal/app/app.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "internal/core/dryrun.h"
#include "internal/interrupt/interrupt.h"
#include "internal/kestova/client.h"
#include "internal/puppet/atomicfile.h"
#include "internal/webtee/webtee.h"
#include "tests/support/support.h"

namespace fenwarde::app {
namespace {

TEST(Confirmation, Answers) {
  // The escaped bytes are the UTF-8 form of U+2754. The prompt has no line feed of its own, so one
  // after it in the expected output was printed once the answer was settled.
  const std::string q = " \xe2\x9d\x94 Please confirm to continue (Yes/No)? ";
  const std::string bye = "\n Exiting the setup...\n";
  struct Case {
    const char* name;
    std::string input;
    bool want;
    std::string wantOut;
  } cases[] = {
      {"yes", "yes\n", true, q + "\n"},
      {"y", "y\n", true, q + "\n"},
      {"Y", "Y\n", true, q + "\n"},
      {"YES with blanks", "  YES \t\n", true, q + "\n"},
      {"no", "no\n", false, q + bye},
      {"n", "n\n", false, q + bye},
      {"ye", "ye\n", false, q + bye},
      {"yes please", "yes please\n", false, q + bye},
      {"empty line asks again", "\n\nyes\n", true, q + q + q + "\n"},
      {"end of input declines", "", false, q + bye},
      {"empty line then end of input", "\n", false, q + q + bye},
      {"final line without line feed counts", "yes", true, q + "\n"},
      {"only the first line is read", "yes\nno\n", true, q + "\n"},
  };
  for (const auto& c : cases) {
    int fds[2];
    // A fresh pipe per case keeps unread input, such as the "no" left over from "yes\nno\n", away
    // from the next one. The write end is closed before the question is asked; otherwise the cases
    // that run out of input would block instead of declining.
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
    ::close(fds[1]);
    StringWriter out;
    EXPECT_EQ(shouldContinueAfterConfirmation(fds[0], out), c.want) << c.name;
    // The number of prompts shows how often it asked: "\n\nyes\n" gives three, one for each blank
    // line and one for the answer.
    EXPECT_EQ(out.str(), c.wantOut) << c.name;
    ::close(fds[0]);
  }
}

// Ctrl-C at the question ends the wait for an answer: no answer, nothing
// more asked, the error record on a line of its own.
TEST(Confirmation, AStopSignalEndsTheQuestion) {
  interrupt::ResetForTesting();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // no answer ever comes: the write end stays open
  StringWriter out;
  std::thread t([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Delivered from a second thread, since the main one is blocked reading; the 20 ms make it
    // likely that the question is already waiting.
    interrupt::Deliver(SIGINT);
  });
  EXPECT_FALSE(shouldContinueAfterConfirmation(fds[0], out));
  t.join();
  // Only a line feed follows the prompt: the "Exiting the setup..." text belongs to a declined
  // answer, not to a stop.
  EXPECT_EQ(out.str(), " \xe2\x9d\x94 Please confirm to continue (Yes/No)? \n");
  ::close(fds[0]);
  ::close(fds[1]);
  interrupt::ResetForTesting();
}

// Once a dry run has begun, every place where the program acts on the host
// or a peer refuses, before it touches anything: the safety net under the
// plan's own seams.
TEST(DryRun, ActsAreRefusedOnceItBegan) {
  testing::TempDir dir;
  std::string file = (dir.path() / "puppet.conf").string();
  // The parent directory does not exist, so the entry count at the end also catches a directory
  // made before the refusal.
  std::string marker = (dir.path() / "kestova/opensource-mode").string();
  api::ClientOptions options;
  options.certPath = (dir.path() / "cert.pem").string();
  options.keyPath = (dir.path() / "key.pem").string();
  options.reportPath = dir.Write("report.yaml", "status: changed\n").string();
  // Nothing listens on port 1: a request that went out would fail otherwise.
  auto client = api::NewKestovaClientWithOptions("https://127.0.0.1:1/api", true, options);
  webtee::Webtee tee("127.0.0.1:1", client);

  dryrun::Begin();
  // The array's initialisers make the calls, so they run while the dry run is on; the comparisons
  // wait until it has ended.
  struct Case {
    const char* name;
    Error err;
    std::string want;
  } cases[] = {
      {"a command", shell::DefaultRunner()->Run("touch " + file).Err,
       "dry run: refusing to run \"touch " + file + "\""},
      {"a file", puppet::WriteFileAtomic(file, "x"), "dry run: refusing to write " + file},
      {"the marker", config::SetOpensourceMode(true, marker), "dry run: refusing to write " + marker},
      {"the marker's removal", config::SetOpensourceMode(false, marker), "dry run: refusing to remove " + marker},
      {"the token check", client->VerifyInstallToken({"n1.acme.test", "s3cret"}),
       "dry run: refusing to call GET https://127.0.0.1:1/api/servers/install-script/verify/certname/n1.acme.test"},
      {"the last-run report", client->UpdatePuppetLastRunReport(),
       "dry run: refusing to call PUT https://127.0.0.1:1/api/servers/puppet_last_run_report"},
      {"a remote-logged command", tee.RemoteLogKestova({"touch", file}, "n1.acme.test"),
       "dry run: refusing to run \"touch " + file + "\""},
  };
  dryrun::EndForTesting();
  for (const auto& c : cases) EXPECT_EQ(c.err.Message(), c.want) << c.name;
  std::size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) entries += e.path().filename() != "report.yaml";
  EXPECT_EQ(entries, 0u) << "nothing made";
}

}  // namespace
}  // namespace fenwarde::app
