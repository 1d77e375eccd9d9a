#include "internal/disk/disk.h"
#include "internal/core/file.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "internal/logger/logger.h"

namespace fenwarde::disk {

const std::map<std::string, std::uint64_t, std::less<>> minFreeSpace = {
    {"/boot", 10000000},
    {"/", 100000000},
};

namespace {

fenwarde::Result<std::vector<Partition>> readPartitions(const MountSources& sources) {
  auto fs = ReadFile(sources.filesystems);
  if (!fs) return Fail(fs.error());
  std::vector<std::string> deviceTypes = ParseFilesystems(*fs);
  bool opened = false;
  auto mi = ReadFile(sources.mountinfo, &opened);
  if (opened) {
    if (!mi) return Fail(mi.error());
    return ParseMountinfo(*mi, deviceTypes, sources.mountinfo);
  }
  auto mo = ReadFile(sources.mounts);
  if (!mo) return Fail(mo.error());
  return ParseMounts(*mo, deviceTypes, sources.mounts);
}

}  // namespace

const Error ErrNotInView("not in this process's view of the file systems");

fenwarde::Result<std::uint64_t> FreeBytes(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) {
    int err = errno;
    Error e = PathError("statvfs", path, err);
    if (err == ENOENT || err == ENOTDIR) return Fail(Error(e.Message(), ErrNotInView));
    return Fail(e);
  }
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

fenwarde::Result<std::vector<Partition>> listPartitions() { return listPartitions(MountSources{}); }

fenwarde::Result<std::vector<Partition>> listPartitions(const MountSources& sources) {
  auto parts = readPartitions(sources);
  if (!parts) logger::Error("error while getting partitions", {{"error", parts.error()}});
  return parts;
}

fenwarde::Error CheckDiskSize() { return CheckDiskSize(DiskHooks{}); }

fenwarde::Error CheckDiskSize(const DiskHooks& hooks) {
  auto parts = listPartitions(hooks.sources);
  if (!parts) {
    logger::Error("failed to fetch disk partitions", {{"error", parts.error()}});
    return Error::Wrap("failed to fetch disk partitions", parts.error());
  }
  for (const Partition& p : *parts) {
    auto free = hooks.freeBytes(p.mountpoint);
    auto min = minFreeSpace.find(p.mountpoint);
    if (!free && min == minFreeSpace.end() && free.error().Is(ErrNotInView)) {
      // Process 1 sees a mount this process does not: it is not one that is
      // judged, and its usage could not be read from here anyway.
      logger::Debug("a listed mount point is not in this process's view: skipped",
                    {{"mountpoint", p.mountpoint}, {"error", free.error()}});
      continue;
    }
    if (!free) {
      logger::Error("failed to fetch file system usage", {{"error", free.error()}});
      return Error::Wrap("failed to fetch file system usage", free.error());
    }
    if (min == minFreeSpace.end()) continue;
    if (*free <= min->second) {
      Error low(p.mountpoint + " has " + std::to_string(*free) + " bytes of space left, exiting");
      logger::Error("disk space is low", {{"error", low}});
      return Error::Wrap("disk space is low", low);
    }
  }
  return {};
}

}  // namespace fenwarde::disk
