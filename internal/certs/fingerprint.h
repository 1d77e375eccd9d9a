// Fingerprints of the agent's PEM files, as the agent and the Puppet
// server print them: the SHA-256 of the DER form in upper-case hex pairs
// joined by colons ("AB:CD:...").
#pragma once

#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace fenwarde::certs {

// The first certificate request ("CERTIFICATE REQUEST") of the PEM text.
Result<std::string> RequestFingerprint(std::string_view pem);

// The first certificate ("CERTIFICATE") of the PEM text.
Result<std::string> CertificateFingerprint(std::string_view pem);

// Bytes as upper-case hex pairs joined by colons.
std::string ColonHex(std::string_view bytes);

}  // namespace fenwarde::certs
