// Fuzzes the readers of the agent's last-run report (the values sent to
// the API, and the run's findings) and the JSON written from it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/kestova/report.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  fenwarde::api::PuppetLastRunReport report;
  if (!fenwarde::api::parsePuppetLastRunReport(in, report)) (void)fenwarde::api::encodePuppetLastRunReport(report);
  fenwarde::api::RunFindings findings;
  (void)fenwarde::api::parseRunFindings(in, findings);
  return 0;
}
