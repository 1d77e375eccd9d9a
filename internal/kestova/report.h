// The agent's last-run report: the three values read from its YAML file and
// the compact JSON sent to the API. Pure functions; nothing here logs.
#pragma once

#include <string>
#include <string_view>

#include "internal/core/error.h"
#include "internal/kestova/client.h"

namespace fenwarde::api {

// Fills Time, Status and TransactionCompleted from the top-level mapping of
// the document (its type tag and every other key ignored). An empty document
// leaves the record as it is. A transaction_completed that is not a YAML
// boolean, or a document that is not a mapping, fails.
Error parsePuppetLastRunReport(std::string_view yaml, PuppetLastRunReport& report);

// {"time":...,"status":...,"transaction_completed":...,"is_last_run_yaml_file_not_present":...}
std::string encodePuppetLastRunReport(const PuppetLastRunReport& report);

// A JSON string literal as Go's encoder writes it (HTML-safe, invalid UTF-8
// replaced by U+FFFD).
std::string jsonString(std::string_view s);

}  // namespace fenwarde::api
