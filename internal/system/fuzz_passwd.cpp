// Fuzz target: the password-file reader must never crash, hang or read out
// of bounds, whatever the file; an answer is a name of the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/system/passwd.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view file(reinterpret_cast<const char*>(data), size);
  for (unsigned uid : {0u, 1u, 4242u, 4294967295u}) {
    auto name = fenwarde::system::FindUserName(file, uid);
    if (name && (name->empty() || file.find(*name) == std::string_view::npos)) std::abort();
  }
  return 0;
}
