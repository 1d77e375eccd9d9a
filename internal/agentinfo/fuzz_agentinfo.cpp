// Fuzz target: what detection reads from the host. The first byte chooses
// the reader, the rest is its input: an answer of the package database
// (dpkg-query, rpm, opkg, gem) or puppet.conf. A package kept must be one
// of the agent's names with a plain version; a server kept has a host and
// a port in range.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/agentinfo/agentinfo.h"

using namespace fenwarde::agentinfo;

namespace {
void check(const std::vector<InstalledPackage>& packages) {
  for (const auto& p : packages) {
    if (p.name.empty() || p.version.empty() || p.upstream.empty()) std::abort();
    if (p.version.find_first_of(" \t\n") != std::string::npos) std::abort();
    (void)CompareVersions(p.upstream, "8.28.1");
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 16384) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0: check(ParseDpkgQuery(in)); break;
    case 1: check(ParseRpmQuery(in)); break;
    case 2: check(ParseOpkgList(in)); break;
    case 3: check(ParseGemList(in)); break;
    default: {
      Server s = AgentServer(ParsePuppetConf(in));
      if (s.host.empty() || s.port < 1 || s.port > 65535) std::abort();
    }
  }
  return 0;
}
