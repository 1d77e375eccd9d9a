// Fuzz target: the mount-table and file-system-list readers must never
// crash, hang or read out of bounds. The input is used as all three files.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/disk/mounts.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto types = fenwarde::disk::ParseFilesystems(text);
  types.emplace_back("ext4");
  auto a = fenwarde::disk::ParseMountinfo(text, types, "mountinfo");
  auto b = fenwarde::disk::ParseMounts(text, types, "mounts");
  (void)a.has_value();
  (void)b.has_value();
  return 0;
}
