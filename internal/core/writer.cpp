#include "internal/core/writer.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace fenwarde {

Result<std::size_t> FdWriter::Write(std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error(std::string("write: ") + std::strerror(errno)));
    }
    done += static_cast<std::size_t>(n);
  }
  return data.size();
}

Result<std::size_t> StringWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  buf_.append(data);
  return data.size();
}

std::string StringWriter::str() const {
  std::lock_guard lock(mu_);
  return buf_;
}

void StringWriter::clear() {
  std::lock_guard lock(mu_);
  buf_.clear();
}

Writer& Stdout() {
  static FdWriter w(STDOUT_FILENO);
  return w;
}

Writer& Stderr() {
  static FdWriter w(STDERR_FILENO);
  return w;
}

namespace {
struct consoleSlot {
  std::mutex mu;
  std::shared_ptr<Writer> w;
};
consoleSlot& console() {
  static consoleSlot* s = new consoleSlot;  // used until the process ends
  return *s;
}
}  // namespace

void SetConsole(std::shared_ptr<Writer> w) {
  auto& s = console();
  std::lock_guard lock(s.mu);
  s.w = std::move(w);
}

std::shared_ptr<Writer> Console() {
  auto& s = console();
  std::lock_guard lock(s.mu);
  return s.w;
}

void Print(std::string_view text) {
  if (auto c = Console()) {
    (void)c->Write(text);
    return;
  }
  (void)Stdout().Write(text);
}

}  // namespace fenwarde
