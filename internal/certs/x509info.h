// What the status of a host reads from the agent's certificates and from
// the CA's answers: a certificate's fingerprint and end of validity, whether
// a certificate carries the key of a request, and whether the CA's
// revocation list names a certificate.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/certs/cabundle.h"
#include "internal/core/error.h"

namespace fenwarde::certs {

struct CertificateInfo {
  // SHA-256 of the DER form, as the agent prints it.
  std::string sha256;
  // The end of its validity (notAfter), in seconds since the epoch.
  std::int64_t notAfter = 0;
};

// The first certificate of the PEM text.
// Error: "no PEM certificate found"
Result<CertificateInfo> ReadCertificateInfo(std::string_view pem);

// Whether the certificate (PEM) carries the public key of the certificate
// request (PEM): the CA signed that request.
Result<bool> RequestMatchesCertificate(std::string_view requestPem, std::string_view certificatePem);

// Whether the CA's revocation list names the certificate. `crlPem` is the
// CA's answer: its own CRL, and those of the CAs above it when it is an
// intermediate one; the CRL whose issuer issued the certificate is the one
// that counts. With `ca`, that CRL must be signed by the key of the
// certificate of `ca` whose subject is its issuer.
// Errors: "no PEM CRL found", "no CRL of ISSUER among N", "the CRL of ISSUER
// is not signed by the agent's CA".
Result<bool> IsRevoked(std::string_view crlPem, std::string_view certificatePem, const CABundle* ca = nullptr);

// Seconds since the epoch as RFC 3339 in UTC ("2031-01-02T03:04:05Z").
std::string FormatUTC(std::int64_t seconds);

}  // namespace fenwarde::certs
