// The process-wide dry-run switch. Once a dry run has begun, the places
// where the program acts on the host (starting a command, replacing a file,
// writing the opensource marker, a call to the management API or the log
// server) refuse instead of acting. The dry run itself never reaches them:
// it records its plan through the agent service's seams. The switch is the
// safety net for an act that a future change adds outside those seams: it
// fails the dry run loudly rather than change the host.
#pragma once

#include <string_view>

#include "internal/core/error.h"

namespace fenwarde::dryrun {

// Switches the dry run on for the rest of the process. There is no way back.
void Begin();
bool Active();

// "dry run: refusing to <what>".
Error Refusal(std::string_view what);

// While one lives on a thread, that thread's commands are queries that only
// read (the package database's), which a dry run lets run: what the install
// would find is part of its plan. The commands are the caller's own fixed
// lines, never outside input.
class QueryScope {
 public:
  QueryScope();
  ~QueryScope();
  QueryScope(const QueryScope&) = delete;
  QueryScope& operator=(const QueryScope&) = delete;
};
// Whether the calling thread may run a command now: no dry run, or a
// QueryScope alive on it.
bool MayRun();

// Test seam: switches it off again.
void EndForTesting();

}  // namespace fenwarde::dryrun
