/*
 * Re-encodes the first matching PEM object as DER and prints the SHA-256 of that as
 * colon-separated hex, so the PEM text's line breaks or surrounding text do not alter the result.
 * The two public functions only pick the OpenSSL reader, encoder and free function of their type;
 * one template does the work.
 */
#include "internal/certs/fingerprint.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

namespace fenwarde::certs {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

std::string sha256(const unsigned char* data, int len) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  EVP_Digest(data, static_cast<std::size_t>(len), md, &mdLen, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(md), mdLen);
}

// The DER form of the first PEM object read by `read`, hashed.
template <typename T, typename Read, typename ToDer, typename Free>
Result<std::string> fingerprintOf(std::string_view pem, const char* what, Read read, ToDer toDer, Free free) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return Fail(Error("out of memory"));
  T* obj = read(bio.get(), nullptr, nullptr, nullptr);
  if (!obj) return Fail(Error(std::string("no PEM ") + what + " found"));
  // A null pointer makes the encoder allocate the buffer itself, which is why it is given back
  // with OPENSSL_free below.
  unsigned char* der = nullptr;
  int len = toDer(obj, &der);
  // The DER bytes are a separate copy, so the object can go before the length check and the error
  // return does not leak it.
  free(obj);
  if (len <= 0) return Fail(Error(std::string("could not encode the ") + what));
  std::string digest = sha256(der, len);
  OPENSSL_free(der);
  return ColonHex(digest);
}

}  // namespace

std::string ColonHex(std::string_view bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ':';
    // Plain char may be signed: without the cast, a byte such as 0xAB could give a negative index.
    // As unsigned it gives digits[10] and digits[11], "AB".
    auto b = static_cast<unsigned char>(bytes[i]);
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

Result<std::string> RequestFingerprint(std::string_view pem) {
  return fingerprintOf<X509_REQ>(pem, "certificate request", PEM_read_bio_X509_REQ, i2d_X509_REQ, X509_REQ_free);
}

Result<std::string> CertificateFingerprint(std::string_view pem) {
  return fingerprintOf<X509>(pem, "certificate", PEM_read_bio_X509, i2d_X509, X509_free);
}

}  // namespace fenwarde::certs
