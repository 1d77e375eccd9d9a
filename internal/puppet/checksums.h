// The SHA-256 table of the agent packages that a release build pins: the
// format that sha256sum prints, one package a line ("<64 hex digits>  <file
// name>"). A package whose name or digest is not in a non-empty table is
// never handed to a package tool.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace fenwarde::puppet {

struct PackageChecksums {
  // File name (the last segment of the download path) -> lower-case hex.
  std::map<std::string, std::string, std::less<>> byName;
  bool empty() const { return byName.empty(); }
};

// Reads a table. Blank lines are skipped; "<hex>  <name>" and sha256sum's
// binary form "<hex> *<name>" are accepted; a name holds no "/" and no
// control character; a name listed twice with different digests is an
// error. Errors name the line: `line 3: ...`.
Result<PackageChecksums> ParseSHA256Sums(std::string_view text);

// The table compiled into this build (empty unless the build was given one).
const PackageChecksums& BuiltInChecksums();

}  // namespace fenwarde::puppet
