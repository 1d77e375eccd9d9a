// The pure parts of the API client: JSON answer decoding, the agent's report
// reader and writer, URL escaping and the environment-name sanitiser. Nothing
// here logs, so the fuzz targets can build these files on their own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/core/error.h"
#include "internal/kestova/client.h"

namespace fenwarde::api {

// Decoding rules of every answer: members the record does not name are
// ignored; a missing member or null leaves the zero value; a member of the
// wrong JSON type fails the whole decoding.

// The envelope with a text payload; the body must hold one JSON value only.
Result<KestovaAPIResponse<std::string>> decodeTextEnvelope(std::string_view body);
// The window answer; the body must hold one JSON value only.
Result<ServiceWindowResponse> decodeServiceWindowResponse(std::string_view body);
// The first JSON value of the body; whatever follows it is not read.
Result<KestovaAPIResponse<CustomerSettings>> decodeCustomerSettingsEnvelope(std::string_view body);
Result<KestovaAPIResponse<ServerEnvironment>> decodeServerEnvironmentEnvelope(std::string_view body);

// Every character that is not an ASCII letter, digit or "_" becomes one "_";
// a multi-byte UTF-8 character gives one "_", each invalid byte its own.
std::string sanitizePuppetEnvironment(std::string_view s);

// A URL query component: letters, digits and "-_.~" stay, a space becomes
// "+", every other byte "%XX" (upper-case hex).
std::string queryEscape(std::string_view s);
// Appends queryEscape(s) to `out` without a temporary copy (for a secret:
// with `out` reserved for it, its only copy is in `out`). At most three
// bytes per byte of `s`.
void appendQueryEscaped(std::string& out, std::string_view s);

// One path segment: "/", "?", "#", "%", white space, control characters and
// non-ASCII bytes become "%XX", and a segment that is "." or ".." is escaped
// whole, so that outside input can neither leave the segment nor add a query.
// Ordinary host names pass unchanged.
std::string escapePathSegment(std::string_view s);

// {"comments": <comments as Go's %q>}
std::string closeWindowBody(std::string_view comments);

}  // namespace fenwarde::api
