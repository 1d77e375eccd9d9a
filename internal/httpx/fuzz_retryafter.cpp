// Fuzz target: the Retry-After value of an answer. Whatever the text, the
// reader must not crash and never asks for a negative wait.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/httpx/retry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 256) return 0;
  std::string_view value(reinterpret_cast<const char*>(data), size);
  auto now = std::chrono::system_clock::from_time_t(1765000000);
  auto wait = fenwarde::httpx::ParseRetryAfter(value, now);
  if (wait && wait->count() < 0) std::abort();
  return 0;
}
