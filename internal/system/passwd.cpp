/*
 * Scans password-file text line by line and returns the name from the first entry whose user ID
 * matches.
 */
#include "internal/system/passwd.h"

#include <charconv>
#include <cstdint>

namespace fenwarde::system {

std::optional<std::string> FindUserName(std::string_view passwd, unsigned uid) {
  while (!passwd.empty()) {
    std::size_t nl = passwd.find('\n');
    std::string_view line = passwd.substr(0, nl);
    passwd = nl == std::string_view::npos ? std::string_view() : passwd.substr(nl + 1);

    std::size_t c1 = line.find(':');
    if (c1 == std::string_view::npos || c1 == 0) continue;
    std::string_view name = line.substr(0, c1);
    if (name[0] == '+' || name[0] == '-') continue;
    std::size_t c2 = line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    std::size_t c3 = line.find(':', c2 + 1);
    // Without a third colon the ID runs to the end of the line, so "a:x:5" still counts.
    std::string_view field = line.substr(c2 + 1, c3 == std::string_view::npos ? std::string_view::npos : c3 - c2 - 1);
    if (field.empty() || field.front() < '0' || field.front() > '9') continue;
    // Wider than uid, so 4294967296 does not wrap round to 0 and match root; a number too big even
    // for 64 bits fails the check below.
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
    if (ec != std::errc() || end != field.data() + field.size()) continue;
    if (value == uid) return std::string(name);
  }
  return std::nullopt;
}

}  // namespace fenwarde::system
