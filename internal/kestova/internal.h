// The package's inner operations, declared for its own tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "internal/core/error.h"
#include "internal/httpx/client.h"
#include "internal/kestova/client.h"

namespace fenwarde::api {

// The agent's key pair, loaded and checked for one call; logs a failure.
Result<httpx::ClientCertificate> getCustomHTTPTransportWithPuppetCerts(const ClientOptions& options);

// One request over a fresh certificate transport, whatever the answer's
// status; logs a failure.
Result<httpx::Response> apiCallWithTransport(const ClientOptions& options, const std::string& url,
                                             const std::optional<std::string>& body, const std::string& method);

// The error of an unaccepted answer. `body` is the answer's body or the
// error met while reading it. `secret`, when not empty, is kept out of
// everything this prints, logs or returns.
Error decodeAPIError(const Result<std::string>& body, long status, std::string_view fallback,
                     std::string_view secret = {});

// The JSON body of the last-run report; logs a failure.
Result<std::string> readPuppetLastRunReport(const std::string& path);

// "" and "UTC": UTC; "Local": the host's zone; otherwise an IANA name.
Result<absl::TimeZone> loadLocation(const std::string& name);

}  // namespace fenwarde::api
