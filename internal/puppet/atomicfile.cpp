#include "internal/puppet/atomicfile.h"
#include "internal/core/dryrun.h"
#include "internal/core/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <random>

namespace fenwarde::puppet {
namespace {

std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

constexpr std::size_t kSuffixLength = 10;

std::string randomSuffix() {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  for (std::size_t i = 0; i < kSuffixLength; ++i) s.push_back(kChars[gen() % (sizeof(kChars) - 1)]);
  return s;
}

// In a directory anyone may write to (such as /tmp), a file of another user
// at the final name may have been put there to get hold of what we write:
// its owner and permission bits are not taken over.
bool plantedByOther(const std::string& path, const struct stat& old) {
  if (old.st_uid == ::geteuid()) return false;
  struct stat dir {};
  if (::stat(dirOf(path).c_str(), &dir) != 0) return true;
  return (dir.st_mode & S_IWOTH) != 0;
}

// Temporary files for `path` that a writer killed before it could remove
// them (SIGKILL, a power cut) left behind: our own regular files, named as
// Create names them. Removed, so that a run after a crash leaves the same
// files as one without. In a directory anyone may write to, another user
// can neither plant such a file as ours nor swap one of ours (sticky bit).
void removeStaleTemporaries(const std::string& path) {
  const std::string prefix = "." + baseOf(path) + ".tmp-";
  DIR* d = ::opendir(dirOf(path).c_str());
  if (d == nullptr) return;
  const int dfd = ::dirfd(d);
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (!name.starts_with(prefix) || name.size() != prefix.size() + kSuffixLength) continue;
    std::string_view suffix = name.substr(prefix.size());
    if (!std::all_of(suffix.begin(), suffix.end(), [](char c) { return std::islower(c) || std::isdigit(c); })) continue;
    struct stat st {};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    (void)::unlinkat(dfd, e->d_name, 0);
  }
  ::closedir(d);
}

}  // namespace

AtomicFile::~AtomicFile() { Discard(); }

Error AtomicFile::Create(const std::string& path, mode_t createMode) {
  Discard();
  path_ = path;
  if (dryrun::Active()) return dryrun::Refusal("write " + path);
  removeStaleTemporaries(path);
  std::string prefix = dirOf(path) + "/." + baseOf(path) + ".tmp-";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = prefix + randomSuffix();
    // O_EXCL: never reuse or follow anything already there. The mode is
    // reduced by the umask as for any new file.
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, createMode);
    if (fd >= 0) {
      fd_ = fd;
      tmpPath_ = candidate;
      return Error();
    }
    if (errno != EEXIST) return PathError("open", path, errno);
  }
  return PathError("open", path, EEXIST);
}

Error AtomicFile::Write(std::string_view data) {
  if (fd_ < 0) return Error("write " + path_ + ": file not open");
  return WriteAll(fd_, data, path_);
}

Error AtomicFile::Commit(std::optional<mode_t> mode) {
  if (fd_ < 0) return Error("write " + path_ + ": file not open");
  Error err;
  // The file being replaced gives its owner and permission bits; a link or
  // anything else that is not a regular file is simply replaced.
  struct stat old {};
  if (mode) {
    if (::fchmod(fd_, *mode) != 0) err = PathError("chmod", path_, errno);
  } else if (::lstat(path_.c_str(), &old) == 0 && S_ISREG(old.st_mode) && !plantedByOther(path_, old)) {
    struct stat mine {};
    if (::fstat(fd_, &mine) != 0) {
      err = PathError("stat", path_, errno);
    } else if ((mine.st_uid != old.st_uid || mine.st_gid != old.st_gid) &&
               ::fchown(fd_, old.st_uid, old.st_gid) != 0) {
      err = PathError("chown", path_, errno);
    }
    // After the owner: a change of owner may clear set-id bits.
    if (!err && ::fchmod(fd_, old.st_mode & 07777) != 0) err = PathError("chmod", path_, errno);
  }
  if (!err && ::fsync(fd_) != 0) err = PathError("sync", path_, errno);
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && !err) err = PathError("close", path_, errno);
  if (!err && ::rename(tmpPath_.c_str(), path_.c_str()) != 0) err = PathError("rename", path_, errno);
  if (err) {
    ::unlink(tmpPath_.c_str());
    tmpPath_.clear();
    return err;
  }
  tmpPath_.clear();
  // Make the rename itself durable; the new content is already in place, so
  // a failure here changes nothing for the caller.
  int dfd = ::open(dirOf(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Error();
}

void AtomicFile::Discard() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!tmpPath_.empty()) {
    ::unlink(tmpPath_.c_str());
    tmpPath_.clear();
  }
}

Error WriteFileAtomic(const std::string& path, std::string_view content, std::optional<mode_t> mode) {
  AtomicFile f;
  // A file with bits of its own is private until it has them.
  if (Error e = f.Create(path, mode ? 0600 : 0644)) return e;
  if (Error e = f.Write(content)) return e;
  return f.Commit(mode);
}

}  // namespace fenwarde::puppet
