// Retries of idempotent requests whose failure is likely to pass: the
// connection refused or reset, a time limit that passed, or an answer 429,
// 502, 503 or 504. Any other answer is final at once.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/core/error.h"
#include "internal/httpx/response.h"

namespace fenwarde::httpx {

// The identity in the cause chain of a request error that may pass (see Do).
const Error& ErrTransient();

bool IsTransientStatus(long status);

struct RetryPolicy {
  // The waits before the 2nd, 3rd and 4th attempt.
  std::vector<std::chrono::milliseconds> delays{std::chrono::seconds(1), std::chrono::seconds(2),
                                                std::chrono::seconds(4)};
  // A Retry-After of the answer replaces the wait, up to this much.
  std::chrono::milliseconds maxRetryAfter{std::chrono::seconds(30)};
  // No attempt starts later than this after the first one began: a peer
  // that stalls each attempt until its time limit still fails the request
  // within about a minute, not after four limits.
  std::chrono::milliseconds budget{std::chrono::seconds(60)};
  // Null: a real sleep.
  std::function<void(std::chrono::milliseconds)> sleep;
};

// The wait a Retry-After value asks for: delay-seconds, or an HTTP date
// (IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT") measured from `now`.
// Nothing for anything else; a date in the past is a wait of 0.
std::optional<std::chrono::milliseconds> ParseRetryAfter(std::string_view value,
                                                         std::chrono::system_clock::time_point now);

// Runs `attempt` until it gives a final result, at most 1 + delays.size()
// times. Before each retry an info record names `what` and the cause.
// Returns the last attempt's result.
Result<Response> WithRetries(const RetryPolicy& policy, std::string_view what,
                             const std::function<Result<Response>()>& attempt);

}  // namespace fenwarde::httpx
