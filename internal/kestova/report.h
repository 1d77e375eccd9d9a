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

// What the installer tells the user about the agent's last run, read from
// the same report.
struct RunFindings {
  std::string Environment;   // the environment the run ended up in
  std::string Status;        // "changed", "unchanged" or "failed"
  bool NoopPending = false;  // a no-op run found changes and left them alone
  // Resources with a change left alone: those with a "noop" event.
  long PendingChanges = 0;
  // Resources changed: those with a "success" event (in a no-op run, the
  // ones the catalog sets noop => false for).
  long ChangedResources = 0;
};

// Reads environment, status, noop_pending and the resources of
// resource_statuses that have an event of status "noop" or "success". Missing keys leave
// their defaults; a document that is not a mapping, or a field of the wrong
// kind, fails.
Error parseRunFindings(std::string_view yaml, RunFindings& findings);

// {"time":...,"status":...,"transaction_completed":...,"is_last_run_yaml_file_not_present":...}
std::string encodePuppetLastRunReport(const PuppetLastRunReport& report);

// A JSON string literal as Go's encoder writes it (HTML-safe, invalid UTF-8
// replaced by U+FFFD).
std::string jsonString(std::string_view s);

}  // namespace fenwarde::api
