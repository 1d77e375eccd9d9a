/*
 * Moves status and body into the three-part form, dropping the headers and leaving Err unset.
 */
#include "internal/httpx/response.h"

namespace fenwarde::httpx {

ParsedResponse ParseResponse(Response&& response) {
  ParsedResponse out;
  out.StatusCode = response.StatusCode;
  out.Body = std::move(response.Body);
  response.Headers.clear();
  return out;
}

}  // namespace fenwarde::httpx
