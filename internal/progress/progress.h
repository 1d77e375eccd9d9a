// The step runner of the managed install: each step runs under a one-line
// spinner with its caption and ends in a green tick or a red cross line. The
// spinner also carries the log: records written while a step runs appear
// above the spinner line instead of breaking it.
//
// On a terminal the spinner owns the screen while a step runs: everything
// else meant for standard output (the log, the commands' output, console
// lines) goes through it, starts at the beginning of a line of its own, and
// the spinner is drawn again below it. When standard output is not a
// terminal (a file, a pipe, a CI or cloud-init log) nothing is animated: a
// step is announced once by a line of its own when it starts ("  … Caption",
// and again with each new note of the step), its tick or cross line ends
// it, no carriage return is written, and other text is written as it comes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

  // The spinner draws to `out` through an indentWriter of two spaces; `tick`
  // is the redraw period; `terminal` tells whether `out` is a terminal.
  Spinner(std::shared_ptr<Writer> out, Clock now, std::chrono::milliseconds tick, bool terminal);
  ~Spinner();

  // New start time, not finished, widest-line memory cleared; on a
  // terminal, starts the redraw timer.
  void Reset();
  // Sets the caption and draws at once (not on a terminal: announces it,
  // unless this step has announced that text already).
  void Describe(std::string caption);
  void Draw();
  // Marks the spinner finished and, on a terminal, blanks its line.
  void Finish();
  // Log text. On a terminal: buffered until the next draw while not
  // finished (during a step it is written above the spinner line at once,
  // unless a line of other text is half written), written at once
  // otherwise. Not on a terminal: written at once.
  Result<std::size_t> Append(std::string_view text);
  // Other text meant for standard output during a step on a terminal: the
  // spinner line is cleared (the cursor back at the start of the line),
  // complete lines are written, and the spinner is drawn again below them.
  // An unfinished line is held until its line feed comes, up to
  // kLineLimit bytes; a longer one is written in pieces and the spinner
  // waits for its end. Outside a step, or when not on a terminal, the text
  // is written to `out` at once.
  Result<std::size_t> Console(std::string_view text);

  bool Terminal() const { return terminal_; }

  static const char* const kFrames[10];
  // What a step's announcement starts with when not on a terminal.
  static constexpr const char* kStartMark = "…";
  static constexpr std::size_t kLineLimit = 4096;
  // Columns after the spinner line that a terminal's own echo may take.
  static constexpr std::size_t kEchoRoom = 2;

 private:
  void drawLocked();
  void clearLineLocked(Error& werr);
  void writeRawLocked(std::string_view text, Error& werr);
  void timerLoop();

  std::shared_ptr<Writer> raw_;
  std::shared_ptr<Writer> out_;  // indentWriter over raw_
  Clock now_;
  std::chrono::milliseconds tick_;
  const bool terminal_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::string caption_;
  std::string pending_;
  std::chrono::steady_clock::time_point start_{};
  bool started_ = false;
  bool finished_ = false;
  bool drawn_ = false;
  std::size_t widest_ = 0;
  // Terminal only: the held start of an unfinished line of other text, and
  // whether a piece of such a line is already on the screen.
  std::string partial_;
  bool midLine_ = false;
  // Not on a terminal: the texts this step has announced.
  std::vector<std::string> announced_;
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

// Hands written bytes to the shared spinner as other console text.
class stepConsoleWriter final : public Writer {
 public:
  explicit stepConsoleWriter(Spinner* bar) : bar(bar) {}
  Result<std::size_t> Write(std::string_view data) override { return bar->Console(data); }

  Spinner* bar;
};

// Creates the shared spinner on first use (drawing through an indentWriter of
// two spaces over standard output) and returns a new log writer on it.
std::shared_ptr<Writer> InitProgressBar();

// Runs `work` under the spinner with `caption`, then prints the tick or the
// cross line. Returns the work's error unchanged. On a terminal the spinner's
// console writer is installed (SetConsole) while the work runs.
Error NonDeterministicFunc(const std::string& caption, const std::function<Error()>& work);

// While a step runs, shows "<caption> — <note>" on its spinner line (an
// empty note shows the caption alone); outside a step it does nothing.
void SetStepNote(const std::string& note);

// Test seam: the next InitProgressBar draws to `out` (instead of standard
// output, result lines included) with the given clock and redraw period, and
// treats `out` as a terminal or not.
void ConfigureForTesting(std::shared_ptr<Writer> out, Spinner::Clock now, std::chrono::milliseconds tick,
                         bool terminal = false);
void ResetForTesting();

}  // namespace fenwarde::progress
