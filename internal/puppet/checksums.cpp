/*
 * Reads the text line by line into a map from file name to lower-case digest and stops at the
 * first line it cannot accept, so a caller gets the complete table or an error that names the
 * line. Blank lines are skipped but counted.
 */
#include "internal/puppet/checksums.h"

#include "internal/core/text.h"

namespace fenwarde::puppet {

Result<PackageChecksums> ParseSHA256Sums(std::string_view text) {
  PackageChecksums out;
  std::size_t lineNo = 0;
  while (!text.empty()) {
    ++lineNo;
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    auto bad = [&](const std::string& why) { return Fail(Error("line " + std::to_string(lineNo) + ": " + why)); };
    // 64 digits, two separators and a name of one character make 67, which keeps the fixed indexes
    // below in range.
    if (line.size() < 67) return bad("expected 64 hex digits, two characters and a file name");
    std::string hex;
    for (char c : line.substr(0, 64)) {
      if (c >= '0' && c <= '9') {
        hex.push_back(c);
      } else if ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) {
        // Setting bit 0x20 turns 'A' (0x41) into 'a' (0x61).
        hex.push_back(static_cast<char>(c | 0x20));
      } else {
        return bad("expected 64 hex digits, two characters and a file name");
      }
    }
    if (line[64] != ' ' || (line[65] != ' ' && line[65] != '*')) {
      return bad("expected two blanks (or a blank and \"*\") after the digest");
    }
    std::string_view name = line.substr(66);
    if (name.empty() || name.find('/') != std::string_view::npos || text::HasControlChar(name)) {
      return bad("invalid file name " + text::Quote(name));
    }
    auto [it, inserted] = out.byName.emplace(std::string(name), hex);
    // A repeated name with an equal digest passes.
    if (!inserted && it->second != hex) return bad(text::Quote(name) + " is listed twice with different digests");
  }
  return out;
}

}  // namespace fenwarde::puppet
