// Readers of the kernel's mount tables and file-system list.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"

namespace fenwarde::disk {

// One mounted file system.
struct Partition {
  std::string device;
  std::string mountpoint;  // octal escapes decoded
  std::string fstype;
  std::vector<std::string> opts;
};

// The device-backed types of /proc/filesystems: those not marked "nodev",
// plus "zfs".
std::vector<std::string> ParseFilesystems(std::string_view text);

// Decodes the octal escapes ("\040" for a blank) of a mount-table field.
std::string UnescapeMountField(std::string_view field);

// The entries of a mountinfo table (/proc/<pid>/mountinfo) or of the older
// mounts table (/proc/<pid>/mounts), in table order, keeping only sources
// other than "none" whose type is in `deviceTypes`. `name` is the file's
// name for error texts.
fenwarde::Result<std::vector<Partition>> ParseMountinfo(std::string_view text, const std::vector<std::string>& deviceTypes,
                                                        std::string_view name);
fenwarde::Result<std::vector<Partition>> ParseMounts(std::string_view text, const std::vector<std::string>& deviceTypes,
                                                     std::string_view name);

}  // namespace fenwarde::disk
