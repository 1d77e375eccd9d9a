// An HTTP response as the program's HTTP layer hands it out, and the helper
// that takes it apart.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "internal/core/error.h"

namespace fenwarde::httpx {

struct Response {
  long StatusCode = 0;
  // Header fields of the final response, in the order received.
  std::vector<std::pair<std::string, std::string>> Headers;
  // The whole body, read into memory (bounded by the HTTP layer). Empty when
  // the request streamed its body to a sink.
  std::string Body;
};

// Status code, whole body and the reading error of a response. The body is
// already in memory, so reading it cannot fail today; Err stays for callers
// that keep the three-part form.
struct ParsedResponse {
  long StatusCode = 0;
  std::string Body;
  Error Err;
};

// Takes the response apart; the response is consumed ("closed").
ParsedResponse ParseResponse(Response&& response);

}  // namespace fenwarde::httpx
