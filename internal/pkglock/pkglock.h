// The locks that the distributions' package tools take, and who holds them.
// Only looked at: this program never takes them, so nothing is left locked.
#pragma once

#include <optional>
#include <string>
#include <string_view>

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

// The holder of the first lock held that a command of `tool` would wait
// for, or nothing when they are all free. `root` prefixes every path
// (tests). The locks:
//   apt, apt-get: POSIX record locks on /var/lib/dpkg/lock-frontend,
//     /var/lib/dpkg/lock, /var/lib/apt/lists/lock (apt update) and
//     /var/cache/apt/archives/lock (downloads)
//   dpkg: the record locks on /var/lib/dpkg/lock-frontend and /var/lib/dpkg/lock
//   yum, dnf: a package tool's live process in /var/run/yum.pid; the record
//     lock on /var/lib/rpm/.rpm.lock
//   rpm: the record lock on /var/lib/rpm/.rpm.lock
//   zypper: a package tool's live process in /run/zypp.pid
//   opkg: the record lock on /var/lock/opkg.lock
// Any other tool has none. A pid file counts only while its process is a
// package tool (IsPackageTool), so a stale file whose pid now belongs to,
// say, sshd is not waited for.
std::optional<Holder> FindHolder(std::string_view tool, const std::string& root = "");

// Whether commands of `tool` wait for a lock above.
bool ToolHasLocks(std::string_view tool);

// Whether the process is a package tool, by its command name
// (/proc/PID/comm) or the name of its program (/proc/PID/exe): yum, dnf,
// zypper, PackageKit and the like.
bool IsPackageTool(long pid);

// The package tool of a command line: its first word.
std::string ToolOf(std::string_view commandLine);

}  // namespace fenwarde::pkglock
