// An HTTP response as the program's HTTP layer hands it out.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace fenwarde::httpx {

struct Response {
  long StatusCode = 0;
  std::vector<std::pair<std::string, std::string>> Headers;
  // The whole body, read into memory (bounded by the HTTP layer).
  std::string Body;
};

}  // namespace fenwarde::httpx
