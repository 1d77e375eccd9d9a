/*
 * Reads PEM text into a list of DER certificates and answers questions about that list: its
 * fingerprint, its PEM form, equality with another list, and whether it satisfies a pin.
 * ParseCABundle feeds the rest; CheckPinnedCA compares fingerprints as plain strings, so a pin
 * must be in the colon form that Fingerprint and ParseSHA256Fingerprint both produce.
 * KeyMatchesCertificate stands apart and works on PEM text directly. OpenSSL objects sit in
 * unique_ptrs, and the parsers clear OpenSSL's error queue before returning, so that a later
 * reader of the queue does not pick up their leftovers.
 */
#include "internal/certs/cabundle.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include <fmt/format.h>

#include "internal/certs/fingerprint.h"
#include "internal/core/text.h"

namespace fenwarde::certs {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// The BIO reads the caller's bytes in place without copying them, so `data` must outlive it.
std::unique_ptr<BIO, BioFree> memBio(std::string_view data) {
  return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

// EVP_Digest sets len to 32 for SHA-256, which gives 32 pairs and 31 colons, 95 characters.
std::string sha256ColonHex(std::string_view der) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(der.data(), der.size(), md, &len, EVP_sha256(), nullptr);
  return ColonHex(std::string_view(reinterpret_cast<const char*>(md), len));
}

std::unique_ptr<X509, X509Free> fromDer(const std::string& der) {
  // d2i_X509 moves the pointer it is given, hence a local one. Bytes left over after the
  // certificate are not noticed here; ParseCABundle makes its own call because it needs the final
  // position.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return std::unique_ptr<X509, X509Free>(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// Takes its argument by value, so the caller's certificate order, on which Fingerprint depends,
// stays as it is.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace

std::string CABundle::Fingerprint() const {
  return certificates.empty() ? std::string() : sha256ColonHex(certificates.front());
}

std::string CABundle::PEM() const {
  std::string out;
  for (const auto& der : certificates) {
    // An entry that does not parse as a certificate is left out, so the text can hold fewer blocks
    // than the list has entries.
    if (!fromDer(der)) continue;
    // The bytes as they came, not re-encoded: a certificate that OpenSSL
    // reads but would encode differently keeps the fingerprint it was
    // checked by.
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio(bio.get(), "CERTIFICATE", "", reinterpret_cast<const unsigned char*>(der.data()),
                              static_cast<long>(der.size())) <= 0) {
      continue;
    }
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, which has no terminating NUL: copy by length,
    // and before `bio` goes out of scope.
    long n = BIO_get_mem_data(bio.get(), &data);
    out.append(data, static_cast<std::size_t>(n));
  }
  return out;
}

// Compares sorted copies, so repeats count: A, A, B is not the same as A, B, B.
bool CABundle::SameCertificates(const CABundle& other) const {
  return sorted(certificates) == sorted(other.certificates);
}

Result<CABundle> ParseCABundle(std::string_view pem) {
  auto bio = memBio(pem);
  if (!bio) return Fail(Error("out of memory"));
  CABundle bundle;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;  // no more blocks
    bool isCert = std::string_view(name) == "CERTIFICATE";
    std::string der(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len));
    // The three buffers belong to the caller after a successful read. They are freed before the
    // type check, so that skipping a block does not leak them; `isCert` and `der` already hold
    // what is needed.
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (!isCert) continue;
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    // d2i_X509 leaves p just past what it parsed. Anything short of the end means trailing bytes,
    // which would enter the fingerprint without being part of the certificate.
    if (!cert || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
      ERR_clear_error();
      // The number counts certificates only, not blocks: for a key, a good certificate and a bad
      // one, the list holds one entry and the message says 2.
      return Fail(Error(fmt::format("certificate {} is malformed", bundle.certificates.size() + 1)));
    }
    bundle.certificates.push_back(std::move(der));
  }
  // Reaching the end of the text leaves a "no start line" error in the queue even when all went
  // well.
  ERR_clear_error();
  if (bundle.certificates.empty()) return Fail(Error("no certificate found"));
  return bundle;
}

Result<std::string> ParseSHA256Fingerprint(std::string_view text) {
  // openssl's whole line ("sha256 Fingerprint=AB:CD:...") is taken as well.
  std::string_view value = text;
  // The search omits the first letter, so "Fingerprint" and "fingerprint" both match. Without that
  // word before it, the '=' stays in the value and fails the digit check below.
  if (auto eq = value.find('='); eq != std::string_view::npos && value.substr(0, eq).find("ingerprint") != std::string_view::npos) {
    value.remove_prefix(eq + 1);
  }
  std::string digits;
  for (char c : value) {
    if (c == ':') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) {
      // Dropping the digits sends a bad character to the same length error as a wrong count.
      digits.clear();
      break;
    }
    digits.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  if (digits.size() != 64) {
    return Fail(Error("invalid SHA-256 fingerprint " + text::Quote(text) +
                      ": give 64 hexadecimal digits (colons allowed)"));
  }
  std::string out;
  // Puts a colon before each pair but the first: "0123AB..." becomes "01:23:AB:...".
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    if (i) out += ':';
    out += digits.substr(i, 2);
  }
  return out;
}

// The fingerprint is checked first, in file mode too, so the pinned certificate must come first in
// the served bundle, though the rest may be in another order. An empty pin does not pass for a
// parsed bundle, whose fingerprint is never empty; test pin.empty() before calling.
Error CheckPinnedCA(const CAPin& pin, const CABundle& served) {
  std::string got = served.Fingerprint();
  if (got != pin.fingerprint) {
    return Error(fmt::format("the Puppet server's CA (SHA-256 {}) is not the pinned one ({})", got, pin.fingerprint));
  }
  if (pin.bundle) {
    if (!served.SameCertificates(*pin.bundle)) {
      return Error(fmt::format("the Puppet server's CA bundle ({} certificates, SHA-256 {} first) is not the pinned "
                               "one ({} certificates)",
                               served.certificates.size(), got, pin.bundle->certificates.size()));
    }
    return Error();
  }
  // Only the first certificate has been compared so far. With three served, the message reports 2
  // more.
  if (served.certificates.size() > 1) {
    return Error(fmt::format("the Puppet server's CA (SHA-256 {}) comes with {} more certificates that the "
                             "fingerprint does not cover: pin the whole bundle with --ca-file (a copy of the "
                             "server's CA certificate file)",
                             got, served.certificates.size() - 1));
  }
  return Error();
}

Result<bool> KeyMatchesCertificate(std::string_view certificatePem, std::string_view keyPem) {
  auto certBio = memBio(certificatePem);
  std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  if (!cert) {
    ERR_clear_error();
    return Fail(Error("no PEM certificate found"));
  }
  auto keyBio = memBio(keyPem);
  // No passphrase callback: an encrypted key is one the agent cannot use either.
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      PEM_read_bio_PrivateKey(keyBio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr));
  if (!key) {
    ERR_clear_error();
    return Fail(Error("no readable PEM private key found"));
  }
  // Compares the certificate's public key with that of the private key. A mismatch is a result,
  // not an error, but it does queue an OpenSSL error, which is cleared next.
  bool match = X509_check_private_key(cert.get(), key.get()) == 1;
  ERR_clear_error();
  return match;
}

}  // namespace fenwarde::certs
