// The free-space check of the root and boot file systems.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "internal/core/error.h"
#include "internal/disk/mounts.h"

namespace fenwarde::disk {

// Minimum free bytes per mount point (decimal figures, not MiB).
extern const std::map<std::string, std::uint64_t, std::less<>> minFreeSpace;

// Where the mount tables are read; the defaults are process 1's.
struct MountSources {
  std::string mountinfo = "/proc/1/mountinfo";
  std::string mounts = "/proc/1/mounts";  // used when mountinfo cannot be opened
  std::string filesystems = "/proc/filesystems";
};

// In the chain of FreeBytes's error when the path does not exist in this
// process's view: a mount point of process 1's table hidden from the
// installer (a chroot, a container, a mount covered by another).
extern const fenwarde::Error ErrNotInView;

// The bytes available to unprivileged users on the file system holding
// `path`: available blocks times the fragment size (statvfs).
fenwarde::Result<std::uint64_t> FreeBytes(const std::string& path);

struct DiskHooks {
  MountSources sources;
  std::function<fenwarde::Result<std::uint64_t>(const std::string&)> freeBytes = FreeBytes;
};

// The device-backed mounted file systems, in mount-table order. A failure
// is logged ("error while getting partitions") and returned.
fenwarde::Result<std::vector<Partition>> listPartitions();
fenwarde::Result<std::vector<Partition>> listPartitions(const MountSources& sources);

// Queries every listed partition and fails when "/" or "/boot" has no more
// free bytes than its minimum; stops at the first failure. A listed mount
// point other than "/" and "/boot" that does not exist in this process's
// view (ErrNotInView) is skipped with a debug record.
fenwarde::Error CheckDiskSize();
fenwarde::Error CheckDiskSize(const DiskHooks& hooks);

}  // namespace fenwarde::disk
