#include "internal/progress/progress.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/logger/logger.h"

namespace fenwarde::progress {
namespace {

using namespace std::chrono_literals;

class ProgressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetForTesting();
    ConfigureForTesting(out_, [this] { return now_.load(); }, 1h);
  }
  void TearDown() override { ResetForTesting(); }

  static std::string Line(const char* frame, const std::string& caption) {
    return std::string("\r  ") + frame + " " + caption + "  ";
  }
  static std::string Blank(std::size_t width) { return "\r  " + std::string(width, ' ') + "\r  "; }

  std::shared_ptr<StringWriter> out_ = std::make_shared<StringWriter>();
  std::atomic<std::chrono::steady_clock::time_point> now_{std::chrono::steady_clock::time_point{} + 1h};
};

TEST_F(ProgressTest, StepDrawsLogsAboveTheLineAndEndsWithTick) {
  auto log = InitProgressBar();
  (void)log->Write("before the first step\n");
  EXPECT_EQ(out_->str(), "") << "pending until the first draw";

  const std::string caption = "Checking Compatibility";
  Error err = NonDeterministicFunc(caption, [&] {
    (void)log->Write("during the step\n");
    now_.store(now_.load() + 250ms);
    return Error();
  });
  EXPECT_FALSE(err);
  const std::size_t w = 1 + 1 + caption.size() + 2;
  std::string want = "before the first step\n" + Line("⠋", caption) + Blank(w) + Line("⠋", caption) + Blank(w) +
                     "during the step\n" + Line("⠹", caption) + Blank(w) + "✔ " + caption + "\n";
  EXPECT_EQ(out_->str(), want);

  // Between steps the log is written at once, without indent.
  out_->clear();
  (void)log->Write("between steps\n");
  EXPECT_EQ(out_->str(), "between steps\n");
}

TEST_F(ProgressTest, FailingStepReturnsTheWorksErrorWithCross) {
  InitProgressBar();
  Error boom("boom");
  Error got = NonDeterministicFunc("Installing Openvox", [&] { return boom; });
  EXPECT_TRUE(got.Is(boom));
  EXPECT_EQ(got.Message(), "boom");
  EXPECT_THAT(out_->str(), ::testing::EndsWith("\r  " + std::string(1 + 1 + 18 + 2, ' ') + "\r  ❌ Installing Openvox\n"));
}

TEST_F(ProgressTest, TwoWritersFeedOneSpinner) {
  auto a = InitProgressBar();
  auto b = InitProgressBar();
  (void)a->Write("from a\n");
  (void)b->Write("from b\n");
  NonDeterministicFunc("Step", [] { return Error(); });
  EXPECT_EQ(out_->str().rfind("from a\nfrom b\n", 0), 0u);
}

TEST(IndentWriter, CarriageReturnsGainTheIndent) {
  auto sink = std::make_shared<StringWriter>();
  indentWriter w(sink, "  ");
  EXPECT_EQ(*w.Write("plain text\n"), 11u);
  EXPECT_EQ(*w.Write("\rab\rc"), 5u);
  EXPECT_EQ(sink->str(), "plain text\n\r  ab\r  c");
}

TEST(Spinner, TimerRedrawsAndRecordsFromOtherThreadsStayWhole) {
  ResetForTesting();
  auto out = std::make_shared<StringWriter>();
  ConfigureForTesting(out, [] { return std::chrono::steady_clock::now(); }, 2ms);
  logger::InitLogger(InitProgressBar(), false);
  NonDeterministicFunc("Running Openvox", [] {
    std::vector<std::thread> ts;
    for (int t = 0; t < 3; ++t) {
      ts.emplace_back([] {
        for (int i = 0; i < 20; ++i) {
          logger::Info("line from a reader", {{"n", i}});
          std::this_thread::sleep_for(1ms);
        }
      });
    }
    for (auto& t : ts) t.join();
    return Error();
  });
  logger::InitLogger(nullptr, false);
  std::string s = out->str();
  // More draws than the three explicit ones: the timer drew too.
  std::size_t draws = 0;
  for (auto p = s.find("Running Openvox  "); p != std::string::npos; p = s.find("Running Openvox  ", p + 1)) ++draws;
  EXPECT_GT(draws, 3u);
  // Every record is whole: each starts on a fresh line after a blanked
  // spinner line or another record, and ends with its line feed.
  std::size_t records = 0;
  for (auto p = s.find("time="); p != std::string::npos; p = s.find("time=", p + 1)) {
    auto end = s.find('\n', p);
    ASSERT_NE(end, std::string::npos);
    std::string rec = s.substr(p, end - p);
    EXPECT_THAT(rec, ::testing::MatchesRegex(".*level=INFO msg=\"line from a reader\" n=[0-9]+"));
    ++records;
  }
  EXPECT_EQ(records, 60u);
  ResetForTesting();
}

}  // namespace
}  // namespace fenwarde::progress
