#include "internal/core/dryrun.h"

#include <atomic>
#include <string>

namespace fenwarde::dryrun {
namespace {
std::atomic<bool> active{false};
thread_local int queries = 0;
}  // namespace

QueryScope::QueryScope() { ++queries; }
QueryScope::~QueryScope() { --queries; }
bool MayRun() { return !active.load() || queries > 0; }

void Begin() { active.store(true); }
bool Active() { return active.load(); }
Error Refusal(std::string_view what) { return Error("dry run: refusing to " + std::string(what)); }
void EndForTesting() { active.store(false); }

}  // namespace fenwarde::dryrun
