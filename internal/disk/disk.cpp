#include "internal/disk/disk.h"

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

std::string errnoText(int err) {
  const char* d = ::strerrordesc_np(err);
  std::string s = d != nullptr ? d : "errno " + std::to_string(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

struct ReadResult {
  std::string data;
  Error err;
  bool opened = false;
};

ReadResult readWholeFile(const std::string& path) {
  ReadResult r;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    r.err = Error("open " + path + ": " + errnoText(errno));
    return r;
  }
  r.opened = true;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      r.err = Error("read " + path + ": " + errnoText(errno));
      break;
    }
    if (n == 0) break;
    r.data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return r;
}

fenwarde::Result<std::vector<Partition>> readPartitions(const MountSources& sources) {
  ReadResult fs = readWholeFile(sources.filesystems);
  if (fs.err) return Fail(fs.err);
  std::vector<std::string> deviceTypes = ParseFilesystems(fs.data);
  ReadResult mi = readWholeFile(sources.mountinfo);
  if (mi.opened) {
    if (mi.err) return Fail(mi.err);
    return ParseMountinfo(mi.data, deviceTypes, sources.mountinfo);
  }
  ReadResult mo = readWholeFile(sources.mounts);
  if (mo.err) return Fail(mo.err);
  return ParseMounts(mo.data, deviceTypes, sources.mounts);
}

}  // namespace

fenwarde::Result<std::uint64_t> FreeBytes(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return Fail(Error("statvfs " + path + ": " + errnoText(errno)));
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
    if (!free) {
      logger::Error("failed to fetch file system usage", {{"error", free.error()}});
      return Error::Wrap("failed to fetch file system usage", free.error());
    }
    auto min = minFreeSpace.find(p.mountpoint);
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
