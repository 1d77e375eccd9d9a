// Fuzz target: the readers of the package tools' answers. The first byte
// chooses the reader (and its exit code), the rest is its input: a query of
// the package database (dpkg-query, rpm, opkg, gem) or a simulated removal
// (apt-get -s, yum --assumeno, rpm -e --test, gem dependency -R, opkg
// whatdepends). A package kept must be one of the agent's names with a
// plain version; a dependent must be a name fit for a command line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/pkgtool/family.h"

using namespace fenwarde::pkgtool;

namespace {
void check(const std::vector<InstalledPackage>& packages) {
  for (const auto& p : packages) {
    if (p.name.empty() || p.version.empty() || p.upstream.empty()) std::abort();
    if (p.version.find_first_of(" \t\n") != std::string::npos) std::abort();
  }
}
void check(const fenwarde::Result<std::vector<std::string>>& names) {
  if (!names) {
    if (names.error().Message().empty()) std::abort();
    return;
  }
  for (const auto& n : *names) {
    if (!detail::PackageName(n)) std::abort();
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 16384) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  int exitCode = (data[0] / 16) % 3;
  switch (data[0] % 9) {
    case 0: check(ParseDpkgQuery(in)); break;
    case 1: check(ParseRpmQuery(in)); break;
    case 2: check(ParseOpkgList(in)); break;
    case 3: check(ParseGemList(in)); break;
    case 4: check(ParseAptSimulation(in, exitCode, "openvox-agent")); break;
    case 5: check(ParseYumSimulation(in, exitCode, "openvox-agent")); break;
    case 6: check(ParseRpmEraseTest(in, exitCode)); break;
    case 7: check(ParseGemReverse(in, exitCode)); break;
    default: check(ParseOpkgWhatDepends(in, exitCode)); break;
  }
  return 0;
}
