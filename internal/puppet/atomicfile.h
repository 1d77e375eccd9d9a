// Files replaced whole and atomically: the content goes to a temporary file
// in the same directory, which is renamed over the final name only once it
// is complete and on disk. A crash or a full disk leaves the old file (or no
// file) under the final name, never a half-written one.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "internal/core/error.h"
#include "internal/core/file.h"

namespace fenwarde::puppet {

// One replacement in progress. Not thread-safe; one writer per object.
class AtomicFile {
 public:
  AtomicFile() = default;
  ~AtomicFile();  // removes the temporary file unless committed
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Creates the temporary file beside `path` with `createMode` (less the
  // umask). Errors read like "open PATH: permission denied" and name the
  // final path.
  Error Create(const std::string& path, mode_t createMode = 0644);
  // Appends to the temporary file ("write PATH: no space left on device").
  Error Write(std::string_view data);
  // Flushes the temporary file to disk, gives it the permission bits and
  // owner of the file it replaces (0644 less the umask when there is none),
  // and renames it over the final name. A symbolic link at the final name is
  // replaced, not followed; so is another user's file in a directory that
  // anyone may write to (/tmp), whose owner and bits are not taken over. On
  // failure the final name is left untouched. With `mode`, the new file has
  // exactly those bits and this process as its owner, whatever the old one
  // had (a file that holds a secret).
  Error Commit(std::optional<mode_t> mode = std::nullopt);
  // Removes the temporary file; the final name is left untouched.
  void Discard();

 private:
  std::string path_;
  std::string tmpPath_;
  int fd_ = -1;
};

// Create, Write and Commit in one go.
Error WriteFileAtomic(const std::string& path, std::string_view content, std::optional<mode_t> mode = std::nullopt);

}  // namespace fenwarde::puppet
