// The step runner of the managed install: each step runs under a one-line
// spinner with its caption and ends in a green tick or a red cross line. The
// spinner also carries the log: records written while a step runs appear
// above the spinner line instead of breaking it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/core/error.h"
#include "internal/core/writer.h"

namespace fenwarde::progress {

// Replaces every carriage return by a carriage return and the indent, and
// writes the result to w in one call.
class indentWriter final : public Writer {
 public:
  indentWriter(std::shared_ptr<Writer> w, std::string indent) : w(std::move(w)), indent(std::move(indent)) {}
  Result<std::size_t> Write(std::string_view data) override;

  std::shared_ptr<Writer> w;
  std::string indent;
};

class Spinner {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `out` receives everything the spinner draws; `tick` is the redraw period.
  Spinner(std::shared_ptr<Writer> out, Clock now, std::chrono::milliseconds tick);
  ~Spinner();

  // New start time, not finished, widest-line memory cleared; starts the
  // redraw timer.
  void Reset();
  // Sets the caption and draws at once.
  void Describe(std::string caption);
  void Draw();
  // Marks the spinner finished and blanks its line.
  void Finish();
  // Log text: buffered until the next draw while not finished, written at
  // once otherwise.
  Result<std::size_t> Append(std::string_view text);

  static const char* const kFrames[10];

 private:
  void drawLocked();
  void blankLocked();
  void timerLoop();

  std::shared_ptr<Writer> out_;
  Clock now_;
  std::chrono::milliseconds tick_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::string caption_;
  std::string pending_;
  std::chrono::steady_clock::time_point start_{};
  bool started_ = false;
  bool finished_ = false;
  bool drawn_ = false;
  std::size_t widest_ = 0;
  bool stopTimer_ = false;
  std::thread timer_;
};

// Hands written bytes to the shared spinner.
class progressBarWriter final : public Writer {
 public:
  explicit progressBarWriter(Spinner* bar) : bar(bar) {}
  Result<std::size_t> Write(std::string_view data) override { return bar->Append(data); }

  Spinner* bar;
};

// Creates the shared spinner on first use (drawing through an indentWriter of
// two spaces over standard output) and returns a new log writer on it.
std::shared_ptr<Writer> InitProgressBar();

// Runs `work` under the spinner with `caption`, then prints the tick or the
// cross line. Returns the work's error unchanged.
Error NonDeterministicFunc(const std::string& caption, const std::function<Error()>& work);

// Test seam: the next InitProgressBar draws to `out` (instead of standard
// output, result lines included) with the given clock and redraw period.
// While a step runs, shows "<caption> — <note>" on its spinner line (an
// empty note shows the caption alone); outside a step it does nothing.
void SetStepNote(const std::string& note);

void ConfigureForTesting(std::shared_ptr<Writer> out, Spinner::Clock now, std::chrono::milliseconds tick);
void ResetForTesting();

}  // namespace fenwarde::progress
