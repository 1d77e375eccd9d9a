// The locks that the distributions' package tools take, and who holds them.
// Only looked at: this program never takes them, so nothing is left locked.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fenwarde::pkglock {

struct Holder {
  std::string lock;  // the lock file
  long pid = 0;      // 0 when the lock does not tell
  // The holder's command name (/proc/PID/comm) without control characters,
  // or "another process".
  std::string name;

  // "unattended-upgr (pid 812)", or "another process".
  std::string Text() const;
};

// The locks a package tool's command waits for (the package tool's object
// knows which, see pkgtool): POSIX record locks, asked for as a writer
// would ask for the whole file, and pid files, which count while their
// process is a package tool.
struct Locks {
  std::vector<std::string> records;
  std::vector<std::string> pidFiles;
  bool empty() const { return records.empty() && pidFiles.empty(); }
  bool operator==(const Locks&) const = default;
};

// The holder of the first of the locks that is held (the pid files first),
// or nothing when they are all free. `root` prefixes every path (tests). A
// missing file is a free lock. A pid file holds the holder's pid in decimal
// (a line feed after it or not) and counts only while that process lives
// and is a package tool (IsPackageTool), so that a stale file whose pid now
// belongs to, say, sshd is not waited for.
std::optional<Holder> FindHolder(const Locks& locks, const std::string& root = "");

// Whether the process is a package tool, by its command name
// (/proc/PID/comm) or the name of its program (/proc/PID/exe): yum, dnf,
// zypper, PackageKit and the like.
bool IsPackageTool(long pid);

// The package tool of a command line: its first word.
std::string ToolOf(std::string_view commandLine);

}  // namespace fenwarde::pkglock
