// Fuzz target: the agent packages' checksum table. Whatever the text, the
// reader must not crash; a table it accepts holds 64 lower-case hex digits
// per name and reads back the same when written out again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/puppet/checksums.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 65536) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto table = fenwarde::puppet::ParseSHA256Sums(text);
  if (!table) return 0;
  std::string written;
  for (const auto& [name, hex] : table->byName) {
    if (hex.size() != 64 || hex.find_first_not_of("0123456789abcdef") != std::string::npos) std::abort();
    written += hex + "  " + name + "\n";
  }
  auto again = fenwarde::puppet::ParseSHA256Sums(written);
  if (!again || again->byName != table->byName) std::abort();
  return 0;
}
