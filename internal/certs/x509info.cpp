/*
 * Answers questions about PEM certificates, requests and CRLs with OpenSSL. Each public function
 * parses its input anew into owning pointers, so early returns free everything, and nothing parsed
 * outlives the call. Readers clear OpenSSL's error queue after a parse, because a failed read
 * leaves entries there that a later caller on the same thread could take for its own. Failures
 * come back as errors, apart from a definite yes or no.
 */
#include "internal/certs/x509info.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "internal/certs/fingerprint.h"

namespace fenwarde::certs {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct ReqFree {
  void operator()(X509_REQ* r) const { X509_REQ_free(r); }
};
struct CrlFree {
  void operator()(X509_CRL* c) const { X509_CRL_free(c); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using CrlPtr = std::unique_ptr<X509_CRL, CrlFree>;

// The BIO reads the text in place, without a copy, so the text must outlive it.
std::unique_ptr<BIO, BioFree> memBio(std::string_view text) {
  return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

Result<X509Ptr> readCertificate(std::string_view pem) {
  auto bio = memBio(pem);
  if (!bio) return Fail(Error("out of memory"));
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  if (!cert) return Fail(Error("no PEM certificate found"));
  return cert;
}

// A name as RFC 2253 writes it ("CN=Puppet CA: puppet.example.com").
std::string nameText(const X509_NAME* name) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0) return "?";
  char* data = nullptr;
  // The data belongs to the BIO and has no terminating NUL, so the string is built from the length
  // while the BIO is still alive.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

Result<CertificateInfo> ReadCertificateInfo(std::string_view pem) {
  auto cert = readCertificate(pem);
  if (!cert) return Fail(cert.error());
  CertificateInfo info;
  // Parses the text a second time; both readers take the first certificate, so the fingerprint and
  // the end of validity describe the same one.
  auto fp = CertificateFingerprint(pem);
  if (!fp) return Fail(fp.error());
  info.sha256 = *fp;
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert->get()), &tm) != 1) {
    return Fail(Error("the certificate's end of validity cannot be read"));
  }
  // The broken-down time is in GMT. timegm reads it as such, where mktime would shift it by the
  // host's time zone.
  info.notAfter = static_cast<std::int64_t>(::timegm(&tm));
  return info;
}

Result<bool> RequestMatchesCertificate(std::string_view requestPem, std::string_view certificatePem) {
  auto bio = memBio(requestPem);
  if (!bio) return Fail(Error("out of memory"));
  std::unique_ptr<X509_REQ, ReqFree> req(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  if (!req) return Fail(Error("no PEM certificate request found"));
  auto cert = readCertificate(certificatePem);
  if (!cert) return Fail(cert.error());
  // Both keys are borrowed from the request and the certificate, and must not be freed here.
  EVP_PKEY* requestKey = X509_REQ_get0_pubkey(req.get());
  EVP_PKEY* certificateKey = X509_get0_pubkey(cert->get());
  if (!requestKey || !certificateKey) return Fail(Error("a public key cannot be read"));
  // Only 1 means equal. Keys of different types or ones that cannot be compared give 0 or a
  // negative value, and count as no match.
  return EVP_PKEY_eq(requestKey, certificateKey) == 1;
}

Result<bool> IsRevoked(std::string_view crlPem, std::string_view certificatePem, const CABundle* ca) {
  auto cert = readCertificate(certificatePem);
  if (!cert) return Fail(cert.error());
  std::vector<CrlPtr> crls;
  auto bio = memBio(crlPem);
  if (!bio) return Fail(Error("out of memory"));
  while (X509_CRL* crl = PEM_read_bio_X509_CRL(bio.get(), nullptr, nullptr, nullptr)) crls.emplace_back(crl);
  ERR_clear_error();
  if (crls.empty()) return Fail(Error("no PEM CRL found"));
  const X509_NAME* issuer = X509_get_issuer_name(cert->get());
  for (const auto& crl : crls) {
    // Lists of other issuers are passed over, wherever they stand. The first one of the
    // certificate's issuer decides, since each path below returns.
    if (X509_NAME_cmp(X509_CRL_get_issuer(crl.get()), issuer) != 0) continue;
    // The signature is checked before the list is consulted, so a CRL that fails it yields an
    // error and never a yes or no.
    if (ca) {
      bool verified = false;
      // More than one CA certificate may bear the issuer's name with different keys; it is enough
      // that one of them verifies the CRL.
      for (const std::string& der : ca->certificates) {
        // d2i_X509 moves the pointer it is given past the parsed bytes, so it gets a local one.
        const auto* p = reinterpret_cast<const unsigned char*>(der.data());
        X509Ptr caCert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
        if (!caCert || X509_NAME_cmp(X509_get_subject_name(caCert.get()), issuer) != 0) continue;
        EVP_PKEY* key = X509_get0_pubkey(caCert.get());
        if (key && X509_CRL_verify(crl.get(), key) == 1) verified = true;
      }
      ERR_clear_error();
      if (!verified) return Fail(Error("the CRL of " + nameText(issuer) + " is not signed by the agent's CA"));
    }
    X509_REVOKED* entry = nullptr;
    // 1: listed; 2: listed as removeFromCRL (a delta CRL's "no longer revoked").
    return X509_CRL_get0_by_cert(crl.get(), &entry, cert->get()) == 1;
  }
  return Fail(Error(fmt::format("no CRL of {} among {}", nameText(issuer), crls.size())));
}

std::string FormatUTC(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  // A four-digit year takes 20 characters and the terminating NUL.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace fenwarde::certs
