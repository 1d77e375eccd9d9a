/*
 * Repeats a request while its outcome looks temporary. Each pass runs the attempt, sorts the
 * result into final or transient, works out the wait, and then checks the attempt count, the time
 * budget and the stop signal before sleeping. Whichever check ends the loop, the caller gets the
 * last real result, not an error about retrying.
 */
#include "internal/httpx/retry.h"

#include <time.h>

#include <array>
#include <cstring>
#include <string>

#include "internal/httpx/client.h"
#include "internal/interrupt/interrupt.h"
#include "internal/logger/logger.h"

namespace fenwarde::httpx {

const Error& ErrTransient() {
  static const Error e("the failure may pass");
  return e;
}

bool IsTransientStatus(long status) { return status == 429 || status == 502 || status == 503 || status == 504; }

namespace {

// Field names are compared without regard to case, as HTTP requires; the first of several equal
// fields wins.
std::optional<std::string> header(const Response& r, std::string_view name) {
  for (const auto& [k, v] : r.Headers) {
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return std::nullopt;
}

}  // namespace

Result<Response> WithRetries(const RetryPolicy& policy, std::string_view what,
                             const std::function<Result<Response>()>& attempt) {
  // A steady clock keeps the budget right when the system time is changed; the wall clock is used
  // only for Retry-After dates.
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t retry = 0;; ++retry) {
    Result<Response> r = attempt();
    std::string cause;
    std::chrono::milliseconds wait{0};
    if (retry < policy.delays.size()) wait = policy.delays[retry];
    if (!r) {
      if (!r.error().Is(ErrTransient())) return r;
      cause = r.error().Message();
    } else if (IsTransientStatus(r->StatusCode)) {
      cause = "status " + std::to_string(r->StatusCode);
      if (auto v = header(*r, "retry-after")) {
        if (auto asked = ParseRetryAfter(*v, std::chrono::system_clock::now())) {
          // The server's wish replaces the delay even when it is shorter: with the default policy,
          // 0 retries at once and 120 seconds becomes 30.
          wait = std::min(*asked, policy.maxRetryAfter);
        }
      }
    } else {
      return r;
    }
    // With three delays, retry runs from 0 to 3, which makes four attempts.
    if (retry >= policy.delays.size()) return r;
    // The coming wait counts too: 35 seconds spent plus a wait of 30 exceeds a budget of 60, so
    // the result is returned now instead of after a useless sleep.
    if (std::chrono::steady_clock::now() - start + wait > policy.budget) {
      logger::Info("not retrying: the retry budget is spent",
                   {{"request", what}, {"cause", cause}, {"budget", DurationText(policy.budget)}});
      return r;
    }
    logger::Info("retrying", {{"request", what}, {"cause", cause}, {"attempt", static_cast<int>(retry + 2)},
                              {"after", DurationText(wait)}});
    // A sleep supplied by the policy need not notice stop signals, so this is checked before
    // either kind.
    if (interrupt::Received() != 0) return r;
    if (policy.sleep) {
      policy.sleep(wait);
    } else if (!interrupt::SleepFor(wait)) {
      return r;  // a stop signal: no retry
    }
  }
}

}  // namespace fenwarde::httpx
