// Prints every repository path of the agent package that the provisioning
// table can ask for, one a line: the list that scripts/pin-agent-packages.sh
// downloads and hashes.
#include <cstdio>

#include "internal/provisioner/provisioner.h"

int main() {
  for (const auto& path : fenwarde::provisioner::AgentPackagePaths()) std::printf("%s\n", path.c_str());
  return 0;
}
