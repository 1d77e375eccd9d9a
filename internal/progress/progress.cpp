#include "internal/progress/progress.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>
#include <unistd.h>

#include "internal/core/text.h"
#include "internal/prettyfmt/prettyfmt.h"

namespace fenwarde::progress {

const char* const Spinner::kFrames[10] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};

Result<std::size_t> indentWriter::Write(std::string_view data) {
  std::string out;
  out.reserve(data.size() + 8);
  for (char c : data) {
    out += c;
    if (c == '\r') out += indent;
  }
  auto r = w->Write(out);
  if (!r) return r;
  return data.size();
}

Spinner::Spinner(std::shared_ptr<Writer> out, Clock now, std::chrono::milliseconds tick, bool terminal)
    : raw_(out), out_(std::make_shared<indentWriter>(std::move(out), "  ")), now_(std::move(now)), tick_(tick),
      terminal_(terminal) {}

Spinner::~Spinner() {
  {
    std::lock_guard lock(mu_);
    stopTimer_ = true;
  }
  cv_.notify_all();
  if (timer_.joinable()) timer_.join();
}

void Spinner::Reset() {
  std::thread old;
  {
    std::lock_guard lock(mu_);
    start_ = now_();
    started_ = true;
    finished_ = false;
    drawn_ = false;
    widest_ = 0;
    partial_.clear();
    midLine_ = false;
    announced_.clear();
    old = std::move(timer_);
    stopTimer_ = true;
  }
  // The previous step's timer has seen its spinner finished, or is told to
  // stop now; each step gets a timer of its own. Without a terminal there is
  // nothing to redraw.
  cv_.notify_all();
  if (old.joinable()) old.join();
  if (!terminal_) return;
  std::lock_guard lock(mu_);
  stopTimer_ = false;
  timer_ = std::thread([this] { timerLoop(); });
}

void Spinner::timerLoop() {
  std::unique_lock lock(mu_);
  while (!stopTimer_) {
    cv_.wait_for(lock, tick_, [this] { return stopTimer_; });
    if (stopTimer_ || finished_) return;
    if (started_) drawLocked();
  }
}

void Spinner::Describe(std::string caption) {
  std::lock_guard lock(mu_);
  caption_ = std::move(caption);
  drawLocked();
}

void Spinner::Draw() {
  std::lock_guard lock(mu_);
  drawLocked();
}

void Spinner::writeRawLocked(std::string_view text, Error& werr) {
  auto r = raw_->Write(text);
  if (!r && !werr) werr = r.error();
}

// Blanks a drawn spinner line, indent included, and leaves the cursor at the
// start of the line.
void Spinner::clearLineLocked(Error& werr) {
  if (!drawn_) return;
  writeRawLocked("\r" + std::string(widest_ + 2, ' ') + "\r", werr);
  drawn_ = false;
}

void Spinner::drawLocked() {
  if (finished_ || midLine_) return;
  if (!terminal_) {
    // A log has no use for frames: each text of the step once, on a line of
    // its own.
    if (!started_ || std::find(announced_.begin(), announced_.end(), caption_) != announced_.end()) return;
    announced_.push_back(caption_);
    (void)raw_->Write(fmt::format("  {} {}\n", kStartMark, caption_));
    return;
  }
  {
    Error ignored;
    clearLineLocked(ignored);
  }
  if (!pending_.empty()) {
    (void)out_->Write(pending_);
    pending_.clear();
  }
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now_() - start_).count();
  const char* frame = kFrames[(elapsed / 100) % 10];
  std::string line = fmt::format("\r{} {}  ", frame, caption_);
  (void)out_->Write(line);
  drawn_ = true;
  std::size_t width = 0;
  for (std::size_t i = 1; i < line.size();) {
    auto r = text::DecodeRune(line, i);
    i += r.size;
    ++width;
  }
  if (width > widest_) widest_ = width;
}

void Spinner::Finish() {
  std::lock_guard lock(mu_);
  if (finished_) return;
  if (terminal_) {
    // An unfinished line of other text ends here, and the log held behind
    // it follows, so that the result line gets a line of its own.
    Error ignored;
    if (!partial_.empty() || midLine_) {
      clearLineLocked(ignored);
      partial_ += '\n';
      writeRawLocked(partial_, ignored);
      partial_.clear();
      midLine_ = false;
    }
    if (!pending_.empty()) {
      clearLineLocked(ignored);
      (void)out_->Write(pending_);
      pending_.clear();
    }
    finished_ = true;
    if (drawn_) {
      // Two more columns: what the terminal echoed after the line, such as
      // the "^C" of the Ctrl-C that ended the step, goes too.
      writeRawLocked("\r" + std::string(widest_ + 2 + kEchoRoom, ' ') + "\r  ", ignored);
    } else {
      writeRawLocked("  ", ignored);  // the result line's indent
    }
  } else {
    finished_ = true;
  }
  cv_.notify_all();
}

Result<std::size_t> Spinner::Append(std::string_view text) {
  std::lock_guard lock(mu_);
  if (finished_ || !terminal_) return out_->Write(text);
  pending_.append(text);
  if (terminal_ && started_ && !midLine_) drawLocked();
  return text.size();
}

Result<std::size_t> Spinner::Console(std::string_view text) {
  std::lock_guard lock(mu_);
  if (!terminal_ || !started_ || finished_) return raw_->Write(text);
  const std::size_t size = text.size();
  Error werr;
  if (auto nl = text.rfind('\n'); nl != std::string_view::npos) {
    clearLineLocked(werr);
    if (!midLine_ && !pending_.empty()) {
      // The log that came first goes first.
      (void)out_->Write(pending_);
      pending_.clear();
    }
    if (!partial_.empty()) {
      writeRawLocked(partial_, werr);
      partial_.clear();
    }
    writeRawLocked(text.substr(0, nl + 1), werr);
    midLine_ = false;
    text.remove_prefix(nl + 1);
  }
  if (midLine_ ? !text.empty() : partial_.size() + text.size() > kLineLimit) {
    // Too long to hold (or already begun on the screen): out it goes, and
    // the spinner waits for the line's end.
    clearLineLocked(werr);
    if (!midLine_ && !pending_.empty()) {
      (void)out_->Write(pending_);
      pending_.clear();
    }
    writeRawLocked(partial_, werr);
    partial_.clear();
    writeRawLocked(text, werr);
    midLine_ = true;
  } else {
    partial_.append(text);
  }
  if (!midLine_ && !drawn_) drawLocked();
  if (werr) return Fail(werr);
  return size;
}

namespace {

struct Shared {
  std::mutex mu;
  std::unique_ptr<Spinner> spinner;
  std::shared_ptr<Writer> out;  // where result lines go
  std::shared_ptr<Writer> testOut;
  Spinner::Clock testClock;
  std::chrono::milliseconds testTick{0};
  std::optional<std::string> stepCaption;  // the step running now
  bool testTerminal = false;
};

Shared& State() {
  static Shared* s = new Shared;  // lives until the process ends, with its timer
  return *s;
}

}  // namespace

std::shared_ptr<Writer> InitProgressBar() {
  auto& s = State();
  std::lock_guard lock(s.mu);
  if (!s.spinner) {
    std::shared_ptr<Writer> out = s.testOut ? s.testOut : std::shared_ptr<Writer>(&Stdout(), [](Writer*) {});
    Spinner::Clock clock = s.testClock ? s.testClock : [] { return std::chrono::steady_clock::now(); };
    auto tick = s.testTick.count() > 0 ? s.testTick : std::chrono::milliseconds(100);
    bool terminal = s.testOut ? s.testTerminal : ::isatty(STDOUT_FILENO) == 1;
    s.out = out;
    s.spinner = std::make_unique<Spinner>(out, clock, tick, terminal);
  }
  return std::make_shared<progressBarWriter>(s.spinner.get());
}

Error NonDeterministicFunc(const std::string& caption, const std::function<Error()>& work) {
  auto& s = State();
  Spinner* bar;
  std::shared_ptr<Writer> out;
  {
    std::lock_guard lock(s.mu);
    bar = s.spinner.get();
    out = s.out;
  }
  bar->Reset();
  bar->Describe(caption);
  bar->Draw();
  {
    std::lock_guard lock(s.mu);
    s.stepCaption = caption;
  }
  Error err;
  if (bar->Terminal()) {
    SetConsole(std::make_shared<stepConsoleWriter>(bar));
    err = work();
    SetConsole(nullptr);
  } else {
    err = work();
  }
  {
    std::lock_guard lock(s.mu);
    s.stepCaption.reset();
  }
  bar->Draw();
  bar->Finish();
  // On a terminal the spinner's blanking left the cursor after the indent.
  const char* indent = bar->Terminal() ? "" : "  ";
  if (err) {
    (void)out->Write(fmt::format("{}{} {}\n", indent, prettyfmt::Red("❌"), prettyfmt::White(caption)));
    return err;
  }
  (void)out->Write(fmt::format("{}{} {}\n", indent, prettyfmt::Green("✔"), prettyfmt::White(caption)));
  return {};
}

void SetStepNote(const std::string& note) {
  auto& s = State();
  std::lock_guard lock(s.mu);
  if (!s.spinner || !s.stepCaption) return;
  s.spinner->Describe(note.empty() ? *s.stepCaption : *s.stepCaption + " — " + note);
}

void ConfigureForTesting(std::shared_ptr<Writer> out, Spinner::Clock now, std::chrono::milliseconds tick,
                         bool terminal) {
  auto& s = State();
  std::lock_guard lock(s.mu);
  s.testTerminal = terminal;
  s.testOut = std::move(out);
  s.testClock = std::move(now);
  s.testTick = tick;
}

void ResetForTesting() {
  auto& s = State();
  std::unique_ptr<Spinner> old;
  {
    std::lock_guard lock(s.mu);
    old = std::move(s.spinner);
    s.out.reset();
  }
}

}  // namespace fenwarde::progress
