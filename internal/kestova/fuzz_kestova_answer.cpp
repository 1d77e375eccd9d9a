// Fuzzes the decoding of the API's JSON answers: every decoder sees the same
// bytes, and whatever they make of them must not crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/kestova/decode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  using namespace fenwarde::api;
  (void)decodeTextEnvelope(in);
  if (auto w = decodeServiceWindowResponse(in)) (void)w->Data.PuppetEnvironment();
  (void)decodeCustomerSettingsEnvelope(in);
  (void)decodeServerEnvironmentEnvelope(in);
  (void)sanitizePuppetEnvironment(in);
  (void)escapePathSegment(in);
  (void)queryEscape(in);
  (void)closeWindowBody(in);
  return 0;
}
