// Fuzz target: the .env reader must never crash, hang or read out of
// bounds, whatever the file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/system/dotenv.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto pairs = fenwarde::system::ParseDotEnv(std::string_view(reinterpret_cast<const char*>(data), size));
  if (pairs.has_value()) {
    std::size_t total = 0;
    for (const auto& [k, v] : *pairs) total += k.size() + v.size();
    (void)total;
  } else {
    (void)pairs.error().Message().size();
  }
  return 0;
}
