// Fuzz target: what the status of a host reads from the CA's answers and
// the agent's files. The input holds the PEM blocks (a certificate, a
// request, CRLs) in any order; each reader takes the kind it looks for.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/certs/cabundle.h"
#include "internal/certs/x509info.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 16384) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto info = fenwarde::certs::ReadCertificateInfo(in);
  if (info && info->sha256.size() != 95) std::abort();
  (void)fenwarde::certs::RequestMatchesCertificate(in, in);
  (void)fenwarde::certs::IsRevoked(in, in, nullptr);
  if (auto bundle = fenwarde::certs::ParseCABundle(in)) (void)fenwarde::certs::IsRevoked(in, in, &*bundle);
  return 0;
}
