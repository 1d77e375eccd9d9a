// Fuzz target: the command-line word splitter must never crash, hang or
// read out of bounds, whatever the line.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/shell/words.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fenwarde::shell::VarLookup lookup = [](std::string_view name) -> std::optional<std::string> {
    if (name == "HOME") return std::string("/root");
    if (name == "A") return std::string("  a b  ");
    if (name == "N") return std::string("7");
    if (name == "E") return std::string("N * 2 + E");  // refers to itself
    if (name == "P") return std::string("/usr/lib/x.tar.gz");
    if (name == "Z") return std::string();
    return std::nullopt;
  };
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto words = fenwarde::shell::SplitWords(line, lookup);
  if (words.has_value()) {
    std::size_t total = 0;
    for (const std::string& w : *words) total += w.size();
    (void)total;
  } else {
    (void)words.error().Message().size();
  }
  return 0;
}
