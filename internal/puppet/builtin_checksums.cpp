#include <cstdlib>

#include "fenwarde/agent_sha256sums.h"
#include "internal/puppet/checksums.h"

namespace fenwarde::puppet {

const PackageChecksums& BuiltInChecksums() {
  static const PackageChecksums table = [] {
    auto parsed = ParseSHA256Sums(settings::kAgentSHA256Sums);
    // The build reads the table with this same parser when it is configured
    // and refuses a bad one: it cannot get here.
    if (!parsed) std::abort();
    return *parsed;
  }();
  return table;
}

}  // namespace fenwarde::puppet
