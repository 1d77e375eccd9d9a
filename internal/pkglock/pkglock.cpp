#include "internal/pkglock/pkglock.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>
#include <vector>

#include "internal/core/file.h"
#include "internal/core/text.h"

namespace fenwarde::pkglock {
namespace {

// The programs that write the package tools' pid files (yum and dnf are
// Python scripts, whose command name is the script's: "dnf-3" when run by
// that name, which /usr/bin/dnf links to).
constexpr std::array<std::string_view, 12> kPackageTools = {
    "yum", "yum-cron", "yumBackend.py", "dnf", "dnf-3", "dnf-automatic", "microdnf",
    "zypper", "zypp-refresh", "y2base", "packagekitd", "rpm",
};

// /proc/PID/comm without its line feed; empty when the process is gone.
std::string rawCommandName(long pid) {
  auto comm = ReadFile("/proc/" + std::to_string(pid) + "/comm");
  if (!comm) return "";
  std::string name = *comm;
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

// The holder's name as it is drawn on the terminal and sent to the log
// server: any process may name itself with escape sequences.
std::string commandName(long pid) {
  if (pid <= 0) return "another process";
  std::string name = text::StripControlChars(rawCommandName(pid));
  return name.empty() ? "another process" : name;
}

// Who holds a POSIX record lock anywhere on the file, asked as a writer
// would ask for the whole file. A missing file is a free lock.
std::optional<Holder> recordLock(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  int rc = ::fcntl(fd, F_GETLK, &fl);
  ::close(fd);
  if (rc != 0 || fl.l_type == F_UNLCK) return std::nullopt;
  // An open file description lock tells no process (-1).
  long pid = fl.l_pid > 0 ? fl.l_pid : 0;
  return Holder{path, pid, commandName(pid)};
}

// A pid file whose process is alive.
std::optional<Holder> pidFile(const std::string& path) {
  auto content = ReadFile(path);
  if (!content) return std::nullopt;
  long pid = 0;
  std::size_t i = 0;
  while (i < content->size() && ((*content)[i] == ' ' || (*content)[i] == '\t')) ++i;
  for (; i < content->size() && (*content)[i] >= '0' && (*content)[i] <= '9' && pid < 100000000; ++i) {
    pid = pid * 10 + ((*content)[i] - '0');
  }
  if (pid <= 1 || pid == static_cast<long>(::getpid())) return std::nullopt;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return std::nullopt;
  if (!IsPackageTool(pid)) return std::nullopt;
  return Holder{path, pid, commandName(pid)};
}

}  // namespace

bool IsPackageTool(long pid) {
  if (pid <= 0) return false;
  auto known = [](std::string_view name) {
    for (std::string_view t : kPackageTools) {
      if (name == t) return true;
    }
    return false;
  };
  if (known(rawCommandName(pid))) return true;
  char buf[4096];
  std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t n = ::readlink(exe.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return false;
  std::string_view target(buf, static_cast<std::size_t>(n));
  // A program replaced while it runs reads "/usr/bin/zypper (deleted)".
  if (target.ends_with(" (deleted)")) target.remove_suffix(10);
  auto slash = target.rfind('/');
  if (slash != std::string_view::npos) target.remove_prefix(slash + 1);
  return known(target);
}

std::string Holder::Text() const {
  if (pid <= 0) return name;
  return name + " (pid " + std::to_string(pid) + ")";
}

std::string ToolOf(std::string_view commandLine) {
  auto start = commandLine.find_first_not_of(" \t");
  if (start == std::string_view::npos) return "";
  auto end = commandLine.find_first_of(" \t", start);
  std::string_view word = commandLine.substr(start, end == std::string_view::npos ? end : end - start);
  auto slash = word.rfind('/');
  if (slash != std::string_view::npos) word.remove_prefix(slash + 1);
  return std::string(word);
}

std::optional<Holder> FindHolder(const Locks& locks, const std::string& root) {
  for (const auto& p : locks.pidFiles) {
    if (auto h = pidFile(root + p)) return h;
  }
  for (const auto& p : locks.records) {
    if (auto h = recordLock(root + p)) return h;
  }
  return std::nullopt;
}

}  // namespace fenwarde::pkglock
