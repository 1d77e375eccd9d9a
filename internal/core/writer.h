// A minimal byte sink shared by the logger, the spinner and the console.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace fenwarde {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `data` or fails; returns the number of input bytes taken.
  virtual Result<std::size_t> Write(std::string_view data) = 0;
};

// Writes to a file descriptor with write(2), retrying short writes and EINTR.
// One Write is one logical output; it is not buffered.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Result<std::size_t> Write(std::string_view data) override;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Collects everything written; for tests and for capturing output.
class StringWriter final : public Writer {
 public:
  Result<std::size_t> Write(std::string_view data) override;
  std::string str() const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::string buf_;
};

// The process's standard output and standard error.
Writer& Stdout();
Writer& Stderr();

// The writer that stands in for standard output while the step runner's
// spinner is on a terminal (nothing otherwise). Print and the command
// runner's Run hand their text to it, so that the spinner's line is cleared
// before the text and drawn again below it. Safe to use from any thread.
void SetConsole(std::shared_ptr<Writer> w);
std::shared_ptr<Writer> Console();

// Writes `text` to standard output (or to the console writer, when one is
// set) in one call and ignores write errors, as the console lines of the
// program do.
void Print(std::string_view text);

}  // namespace fenwarde
