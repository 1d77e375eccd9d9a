// The Puppet server's CA certificates, a CA pinned by its SHA-256
// fingerprint or by a copy of its certificates, and whether an agent's
// certificate belongs to its private key.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"

namespace fenwarde::certs {

// The certificates of a CA bundle, in the order of the PEM text.
struct CABundle {
  std::vector<std::string> certificates;  // DER, at least one

  // The SHA-256 of the first certificate (the CA's own in a bundle of one),
  // as the agent and `openssl x509 -fingerprint -sha256` print it.
  std::string Fingerprint() const;
  // One PEM block a certificate.
  std::string PEM() const;
  // The same certificates, whatever their order.
  bool SameCertificates(const CABundle& other) const;
};

// Every "CERTIFICATE" block of the text (other blocks are skipped).
// Errors: "no certificate found", "certificate N is malformed".
Result<CABundle> ParseCABundle(std::string_view pem);

// A SHA-256 fingerprint as a person gives it: 64 hexadecimal digits, colons
// and case ignored, openssl's "sha256 Fingerprint=" before them too. The
// result is in the agent's form ("AB:CD:...").
// Error: invalid SHA-256 fingerprint "TEXT": give 64 hexadecimal digits (colons allowed)
Result<std::string> ParseSHA256Fingerprint(std::string_view text);

// The CA the installer trusts instead of whatever the server hands out.
struct CAPin {
  std::string fingerprint;          // of the pinned CA certificate; empty: no pin
  std::optional<CABundle> bundle;   // the whole bundle, when given as a file
  bool empty() const { return fingerprint.empty(); }
};

// Nothing when `served` is the pinned CA: its one certificate has the
// pinned fingerprint, or (a file was pinned) it holds exactly the file's
// certificates. A bundle of several certificates pinned by a fingerprint
// alone is refused: its other certificates would be trusted unchecked.
Error CheckPinnedCA(const CAPin& pin, const CABundle& served);

// Whether the private key (PEM) is the one of the certificate (PEM).
// Errors name what could not be read.
Result<bool> KeyMatchesCertificate(std::string_view certificatePem, std::string_view keyPem);

}  // namespace fenwarde::certs
