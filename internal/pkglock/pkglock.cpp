#include "internal/pkglock/pkglock.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "internal/core/file.h"

namespace fenwarde::pkglock {
namespace {

std::string commandName(long pid) {
  if (pid <= 0) return "another process";
  auto comm = ReadFile("/proc/" + std::to_string(pid) + "/comm");
  if (!comm) return "another process";
  std::string name = *comm;
  while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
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
  return Holder{path, pid, commandName(pid)};
}

}  // namespace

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

namespace {
// The locks a command of `tool` waits for: record locks and pid files.
// False for a tool that has none.
bool locksOf(std::string_view tool, std::vector<std::string>& records, std::vector<std::string>& pids) {
  if (tool == "apt" || tool == "apt-get" || tool == "dpkg") {
    records = {"/var/lib/dpkg/lock-frontend", "/var/lib/dpkg/lock"};
  } else if (tool == "yum" || tool == "dnf") {
    pids = {"/var/run/yum.pid"};
    records = {"/var/lib/rpm/.rpm.lock"};
  } else if (tool == "rpm") {
    records = {"/var/lib/rpm/.rpm.lock"};
  } else if (tool == "zypper") {
    pids = {"/run/zypp.pid"};
  } else if (tool == "opkg") {
    records = {"/var/lock/opkg.lock"};
  } else {
    return false;
  }
  return true;
}
}  // namespace

bool IsPackageTool(std::string_view tool) {
  std::vector<std::string> records, pids;
  return locksOf(tool, records, pids);
}

std::optional<Holder> FindHolder(std::string_view tool, const std::string& root) {
  std::vector<std::string> records, pids;
  locksOf(tool, records, pids);
  for (const auto& p : pids) {
    if (auto h = pidFile(root + p)) return h;
  }
  for (const auto& p : records) {
    if (auto h = recordLock(root + p)) return h;
  }
  return std::nullopt;
}

}  // namespace fenwarde::pkglock
