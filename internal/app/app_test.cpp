#include "internal/app/app.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "internal/interrupt/interrupt.h"

namespace fenwarde::app {
namespace {

TEST(Confirmation, Answers) {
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
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
    ::close(fds[1]);
    StringWriter out;
    EXPECT_EQ(shouldContinueAfterConfirmation(fds[0], out), c.want) << c.name;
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
    interrupt::Deliver(SIGINT);
  });
  EXPECT_FALSE(shouldContinueAfterConfirmation(fds[0], out));
  t.join();
  EXPECT_EQ(out.str(), " \xe2\x9d\x94 Please confirm to continue (Yes/No)? \n");
  ::close(fds[0]);
  ::close(fds[1]);
  interrupt::ResetForTesting();
}

}  // namespace
}  // namespace fenwarde::app
