// Fuzz target: what detection reads from the host's files: puppet.conf
// (after a first byte that older corpus files use to choose the reader; the
// package databases' answers have a target of their own, fuzz_pkgtool). A
// server kept has a host and a port in range.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/agentinfo/agentinfo.h"

using namespace fenwarde::agentinfo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 16384) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  Server s = AgentServer(ParsePuppetConf(in));
  if (s.host.empty() || s.port < 1 || s.port > 65535) std::abort();
  (void)CompareVersions(in, "8.28.1");
  return 0;
}
