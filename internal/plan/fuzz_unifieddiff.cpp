// Fuzz target: the unified-diff writer compares a file found on the host
// with the new content; whatever the two texts (split at the first NUL
// byte), it must not crash, hang or grow without bound, and it writes a
// diff exactly when they differ.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/plan/plan.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto nul = in.find('\0');
  std::string_view oldText = in.substr(0, nul);
  std::string_view newText = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);
  std::string d = fenwarde::plan::UnifiedDiff(oldText, newText, "old", "new");
  if (d.empty() != (oldText == newText)) std::abort();
  if (!d.empty() && !d.starts_with("--- old\n+++ new\n@@ -")) std::abort();
  return 0;
}
