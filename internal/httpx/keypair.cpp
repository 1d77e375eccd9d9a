/*
 * Loads a client certificate chain and its key from two PEM files and hands them back as freshly
 * written PEM text. Both files are read first, then every certificate is parsed, then the key, and
 * the key is matched against the first certificate before anything is encoded. Each step returns
 * its own error, so a caller gets either a complete, matching pair or nothing. OpenSSL objects sit
 * in owning pointers, so the early returns free them.
 */
#include "internal/httpx/keypair.h"
#include "internal/core/file.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace fenwarde::httpx {
namespace {

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Key files of the agent are never encrypted; refusing here keeps OpenSSL
// from asking for a pass phrase on the terminal.
int noPassphrase(char*, int, int, void*) { return -1; }

bool hasPEMBlock(const std::string& data) { return data.find("-----BEGIN ") != std::string::npos; }

// Copies the text out, because the pointer from BIO_get_mem_data belongs to the BIO and dies with
// it.
std::string bioText(BIO* bio) {
  char* p = nullptr;
  long n = BIO_get_mem_data(bio, &p);
  return std::string(p, static_cast<std::size_t>(n));
}

}  // namespace

Result<ClientCertificate> LoadKeyPair(const std::string& certPath, const std::string& keyPath) {
  auto certData = ReadFile(certPath);
  if (!certData) return Fail(certData.error());
  auto keyData = ReadFile(keyPath);
  if (!keyData) return Fail(keyData.error());
  // The end-of-input test below reads this thread's error queue; an older entry left there could
  // be taken for a parse failure.
  ERR_clear_error();

  if (!hasPEMBlock(*certData)) return Fail(Error("tls: failed to find any PEM data in certificate input"));
  std::vector<X509Ptr> chain;
  {
    BioPtr bio(BIO_new_mem_buf(certData->data(), static_cast<int>(certData->size())), BIO_free);
    // PEM_read_bio_X509 skips blocks of other types, so a file that also holds a key still yields
    // its certificates.
    for (;;) {
      X509* c = PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr);
      if (c == nullptr) break;
      chain.emplace_back(c, X509_free);
    }
    unsigned long err = ERR_peek_last_error();
    ERR_clear_error();
    // Running out of blocks is reported as "no start line" and is the normal end of the loop. Any
    // other error fails the load, so a damaged second certificate doesn't quietly shorten the
    // chain.
    bool atEnd = ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE;
    if (err != 0 && !atEnd) return Fail(Error("tls: failed to parse certificate PEM data"));
  }
  if (chain.empty()) return Fail(Error("tls: failed to find \"CERTIFICATE\" PEM block in certificate input"));

  if (!hasPEMBlock(*keyData)) return Fail(Error("tls: failed to find any PEM data in key input"));
  PKeyPtr key(nullptr, EVP_PKEY_free);
  {
    BioPtr bio(BIO_new_mem_buf(keyData->data(), static_cast<int>(keyData->size())), BIO_free);
    key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr));
    ERR_clear_error();
  }
  if (!key) return Fail(Error("tls: failed to parse private key"));
  // Only the first certificate is compared, so the file must list the leaf before its issuers.
  if (X509_check_private_key(chain.front().get(), key.get()) != 1) {
    ERR_clear_error();
    return Fail(Error("tls: private key does not match public key"));
  }

  ClientCertificate out;
  BioPtr certOut(BIO_new(BIO_s_mem()), BIO_free);
  for (const auto& c : chain) {
    if (PEM_write_bio_X509(certOut.get(), c.get()) != 1) {
      ERR_clear_error();
      return Fail(Error("tls: failed to encode certificate"));
    }
  }
  out.certChainPem = bioText(certOut.get());
  BioPtr keyOut(BIO_new(BIO_s_mem()), BIO_free);
  // The null cipher writes the key unencrypted, so keyPem is secret material.
  if (PEM_write_bio_PrivateKey(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    ERR_clear_error();
    return Fail(Error("tls: failed to encode private key"));
  }
  out.keyPem = bioText(keyOut.get());
  return out;
}

}  // namespace fenwarde::httpx
