#include "internal/progress/progress.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/logger/logger.h"
#include "internal/prettyfmt/prettyfmt.h"

namespace fenwarde::progress {
namespace {

using namespace std::chrono_literals;

bool HasFrame(const std::string& s) {
  for (const char* f : Spinner::kFrames) {
    if (s.find(f) != std::string::npos) return true;
  }
  return false;
}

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

// Not on a terminal (a file, a pipe, a CI log): no frame and no carriage
// return; a step is announced once when it starts, each new note of it
// once, and its result line ends it; the log is written as it comes.
TEST_F(ProgressTest, WithoutATerminalAStepIsAnnouncedOnceAndEndsWithTick) {
  ResetForTesting();
  ConfigureForTesting(out_, [this] { return now_.load(); }, 1ms);  // a timer would redraw often
  auto log = InitProgressBar();
  (void)log->Write("before the first step\n");
  EXPECT_EQ(out_->str(), "before the first step\n");

  const std::string caption = "Checking Compatibility";
  Error err = NonDeterministicFunc(caption, [&] {
    (void)log->Write("during the step\n");
    now_.store(now_.load() + 250ms);
    std::this_thread::sleep_for(20ms);
    SetStepNote("waiting for unattended-upgr (pid 812) to release the package lock");
    SetStepNote("waiting for unattended-upgr (pid 812) to release the package lock");
    SetStepNote("");
    return Error();
  });
  EXPECT_FALSE(err);
  EXPECT_EQ(out_->str(), "before the first step\n"
                         "  … Checking Compatibility\n"
                         "during the step\n"
                         "  … Checking Compatibility — waiting for unattended-upgr (pid 812) to release the package lock\n"
                         "  ✔ Checking Compatibility\n");
  EXPECT_FALSE(HasFrame(out_->str()));
  EXPECT_EQ(out_->str().find('\r'), std::string::npos);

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
  EXPECT_EQ(out_->str(), "  … Installing Openvox\n  ❌ Installing Openvox\n");
}

TEST_F(ProgressTest, TwoWritersFeedOneSpinner) {
  auto a = InitProgressBar();
  auto b = InitProgressBar();
  (void)a->Write("from a\n");
  (void)b->Write("from b\n");
  NonDeterministicFunc("Step", [] { return Error(); });
  EXPECT_EQ(out_->str().rfind("from a\nfrom b\n", 0), 0u);
}

// What a terminal shows after `bytes`: a carriage return moves the cursor to
// the start of the line, a line feed to the next line, and every other
// character (a UTF-8 sequence) takes the cell under the cursor. Blanks at
// the ends of lines are dropped.
std::vector<std::string> Screen(std::string_view bytes) {
  std::vector<std::vector<std::string>> rows(1);
  std::size_t row = 0, col = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == '\r') {
      col = 0;
      ++i;
      continue;
    }
    if (c == '\n') {
      ++row;
      col = 0;
      if (rows.size() <= row) rows.resize(row + 1);
      ++i;
      continue;
    }
    std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    auto& cells = rows[row];
    if (cells.size() <= col) cells.resize(col + 1, " ");
    cells[col++] = std::string(bytes.substr(i, n));
    i += n;
  }
  std::vector<std::string> lines;
  for (auto& cells : rows) {
    std::string l;
    for (auto& cell : cells) l += cell;
    while (!l.empty() && l.back() == ' ') l.pop_back();
    lines.push_back(l);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

class TerminalTest : public ProgressTest {
 protected:
  void SetUp() override {
    ResetForTesting();
    ConfigureForTesting(out_, [this] { return now_.load(); }, 1h, true);
  }
};

TEST_F(TerminalTest, OtherOutputStartsOnALineOfItsOwnAndTheResultLineReplacesTheSpinner) {
  auto log = InitProgressBar();
  (void)log->Write("before the first step\n");
  Error err = NonDeterministicFunc("Running Openvox", [&] {
    EXPECT_NE(Console(), nullptr);
    Print("lock file not found\n");
    (void)log->Write("time=T level=INFO msg=\"running puppet agent\"\n");
    now_.store(now_.load() + 250ms);
    Print("Info: Using");  // a line in pieces
    Print(" environment 'master'\nWarn");
    (void)log->Write("a record while a line is held\n");  // goes above the held line
    Print("ing: two lines in one piece\n");
    Print(prettyfmt::Red("error: the token has expired, resolution: ask for a new token") + "\n");
    Print("the last line has no line feed");
    return Error("boom");
  });
  EXPECT_EQ(Console(), nullptr) << "the console writer goes with the step";
  EXPECT_EQ(err.Message(), "boom");
  std::vector<std::string> want = {
      "before the first step",
      "lock file not found",
      "time=T level=INFO msg=\"running puppet agent\"",
      "Info: Using environment 'master'",
      "a record while a line is held",
      "Warning: two lines in one piece",
      "error: the token has expired, resolution: ask for a new token",
      "the last line has no line feed",
      "  ❌ Running Openvox",
  };
  EXPECT_EQ(Screen(out_->str()), want);

  // A successful step with nothing else to show looks as it always has.
  out_->clear();
  NonDeterministicFunc("Configuring Openvox", [] { return Error(); });
  EXPECT_EQ(Screen(out_->str()), std::vector<std::string>{"  ✔ Configuring Openvox"});
}

TEST_F(TerminalTest, ALongLineIsWrittenInPiecesAndTheSpinnerWaitsForItsEnd) {
  auto log = InitProgressBar();
  const std::string piece(1024, '#');
  NonDeterministicFunc("Installing Openvox", [&] {
    for (int i = 0; i < 4; ++i) Print(piece);
    EXPECT_EQ(out_->str().find('#'), std::string::npos) << "up to the limit the line is held";
    Print(piece);
    std::string s = out_->str();
    EXPECT_EQ(std::count(s.begin(), s.end(), '#'), 5 * 1024) << "past the limit it is written out";
    (void)log->Write("a record\n");
    now_.store(now_.load() + 250ms);
    std::size_t before = out_->str().size();
    static_cast<progressBarWriter*>(log.get())->bar->Draw();  // as the redraw timer would
    Print(piece);
    EXPECT_EQ(out_->str().size(), before + piece.size()) << "mid-line: the piece only, no record, no spinner";
    Print("\nnext");
    return Error();
  });
  auto screen = Screen(out_->str());
  ASSERT_EQ(screen.size(), 4u);
  EXPECT_EQ(screen[0], std::string(6 * 1024, '#'));
  EXPECT_EQ(screen[1], "a record");
  EXPECT_EQ(screen[2], "next");
  EXPECT_EQ(screen[3], "  ✔ Installing Openvox");
}

TEST_F(ProgressTest, NotOnATerminalOtherOutputIsNotRouted) {
  InitProgressBar();
  NonDeterministicFunc("Step", [] {
    EXPECT_EQ(Console(), nullptr);
    return Error();
  });
}

TEST(IndentWriter, CarriageReturnsGainTheIndent) {
  auto sink = std::make_shared<StringWriter>();
  indentWriter w(sink, "  ");
  EXPECT_EQ(*w.Write("plain text\n"), 11u);
  EXPECT_EQ(*w.Write("\rab\rc"), 5u);
  EXPECT_EQ(sink->str(), "plain text\n\r  ab\r  c");
}

TEST(Spinner, WithoutATerminalNothingRedrawsAndRecordsFromOtherThreadsStayWhole) {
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
  // One announcement and the result line, however often a timer of 2 ms
  // would have redrawn.
  std::size_t draws = 0;
  for (auto p = s.find("Running Openvox\n"); p != std::string::npos; p = s.find("Running Openvox\n", p + 1)) ++draws;
  EXPECT_EQ(draws, 2u);
  EXPECT_EQ(s.find('\r'), std::string::npos);
  // Every record is whole: each starts on a fresh line and ends with its
  // line feed.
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

namespace fenwarde::progress {
namespace {

// The redraw timer, records from other threads and the step's own output in
// pieces, all at once: on the screen every line is whole and no frame is
// left behind.
TEST(Spinner, OnATerminalRecordsFromOtherThreadsAndOutputInPiecesStayWhole) {
  ResetForTesting();
  auto out = std::make_shared<StringWriter>();
  ConfigureForTesting(out, [] { return std::chrono::steady_clock::now(); }, 1ms, true);
  logger::InitLogger(InitProgressBar(), false);
  NonDeterministicFunc("Running Openvox", [] {
    std::vector<std::thread> ts;
    for (int t = 0; t < 2; ++t) {
      ts.emplace_back([] {
        for (int i = 0; i < 30; ++i) {
          logger::Info("line from a reader", {{"n", i}});
          std::this_thread::sleep_for(1ms);
        }
      });
    }
    for (int i = 0; i < 30; ++i) {
      Print("output ");
      std::this_thread::sleep_for(1ms);
      Print("line " + std::to_string(i) + "\n");
    }
    for (auto& t : ts) t.join();
    return Error();
  });
  logger::InitLogger(nullptr, false);
  auto screen = Screen(out->str());
  ASSERT_FALSE(screen.empty());
  EXPECT_EQ(screen.back(), "  ✔ Running Openvox");
  screen.pop_back();
  std::size_t records = 0, lines = 0;
  for (const auto& l : screen) {
    EXPECT_FALSE(HasFrame(l)) << l;
    if (l.rfind("time=", 0) == 0) {
      EXPECT_THAT(l, ::testing::MatchesRegex(".*level=INFO msg=\"line from a reader\" n=[0-9]+"));
      ++records;
    } else {
      EXPECT_THAT(l, ::testing::MatchesRegex("output line [0-9]+"));
      ++lines;
    }
  }
  EXPECT_EQ(records, 60u);
  EXPECT_EQ(lines, 30u);
  ResetForTesting();
}

}  // namespace
}  // namespace fenwarde::progress
