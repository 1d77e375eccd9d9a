// A client certificate for mutual TLS, loaded and checked before any traffic.
#pragma once

#include <string>

#include "internal/core/error.h"

namespace fenwarde::httpx {

// The certificate chain (leaf first) and its private key, re-encoded as PEM
// from what OpenSSL parsed, so that curl presents exactly what was checked.
struct ClientCertificate {
  std::string certChainPem;
  std::string keyPem;
};

// Reads the PEM certificate chain from certPath and the PEM private key from
// keyPath. Fails unless both parse and the key belongs to the first
// certificate. Never prompts for a pass phrase.
Result<ClientCertificate> LoadKeyPair(const std::string& certPath, const std::string& keyPath);

}  // namespace fenwarde::httpx
