/*
 * Makes temporary directories and a small PKI for tests. Keys, certificates, requests and
 * revocation lists pass between the functions as PEM text, which is parsed on entry and written
 * out again on return. MakeCA and MakeServerCert just fill in options for MakeCert, while
 * SignRequest and MakeCRL use a KeyPair as issuer. Certificates from MakeCert and SignRequest
 * share one serial counter, and MakeCRL names revoked certificates by those serials.
 */
#include "tests/support/support.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace fenwarde::testing {

TempDir::TempDir() {
  std::string base = std::filesystem::temp_directory_path() / "fenwarde-test-XXXXXX";
  // mkdtemp replaces the six X's in place, so the path is known only after the call.
  if (::mkdtemp(base.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = base;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Gives the owner's rights on the top directory back first, in case a test took them away and
  // removal would fail. The error_code overloads keep the destructor from throwing.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::Write(const std::string& name, const std::string& content) const {
  // A name such as "a/b.txt" gets its directory made first; an absolute name would replace path_
  // altogether.
  auto p = path_ / name;
  std::filesystem::create_directories(p.parent_path());
  WriteFile(p, content);
  return p;
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::filesystem::path& p, const std::string& content) {
  // Existing content is discarded. The parent directory must exist, which TempDir::Write sees to.
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + p.string());
  out << content;
}

namespace {

using PKeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("openssl: ") + what);
}

std::string ToPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  Check(PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "write key");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The data belongs to the BIO and has no terminator, so it is copied by length before the BIO is
  // freed.
  std::string s(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return s;
}

std::string ToPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  Check(PEM_write_bio_X509(bio, cert) == 1, "write cert");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string s(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return s;
}

PKeyPtr ParseKey(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  // The BIO reads the string in place and is no longer needed once the key is parsed. Freeing it
  // before the check means a failed parse does not leak it.
  BIO_free(bio);
  Check(k != nullptr, "read key");
  return PKeyPtr(k, EVP_PKEY_free);
}

X509Ptr ParseCert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  Check(c != nullptr, "read cert");
  return X509Ptr(c, X509_free);
}

// Builds an extension from OpenSSL's configuration syntax. The context supplies the certificates
// from which values such as "hash" and "keyid" are derived, so the subject's public key must be
// set before this is called.
void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Check(ext != nullptr, "extension");
  // The certificate takes a copy, appended at the end because of -1, so the original is still
  // freed here.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Incremented before use, so the first certificate gets 1001. Distinct serials matter because a
// revocation list identifies a certificate by issuer and serial.
long gSerial = 1000;

}  // namespace

KeyPair MakeCert(const CertOptions& o, const KeyPair* ca) {
  PKeyPtr key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  Check(key != nullptr, "keygen");
  X509Ptr cert(X509_new(), X509_free);
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++gSerial);
  // Starting an hour in the past keeps the certificate valid for a peer whose clock is slightly
  // behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  // The offset is in seconds from now, so the default 30 days gives 2592000. A negative validDays
  // below -1 yields a certificate that has already expired.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * o.validDays);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("fenwarde tests"), -1, -1, 0);
  for (const auto& cn : o.commonNames) {
    // Position -1 with set 0 appends each name as a separate entry, which keeps several CNs in the
    // order given.
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  }
  PKeyPtr caKey(nullptr, EVP_PKEY_free);
  X509Ptr caCert(nullptr, X509_free);
  if (ca != nullptr) {
    caKey = ParseKey(ca->keyPem);
    caCert = ParseCert(ca->certPem);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(caCert.get()));
  } else {
    X509_set_issuer_name(cert.get(), name);
  }
  // Without a CA the certificate is its own issuer, and below it is signed with its own key.
  X509* issuer = caCert ? caCert.get() : cert.get();
  if (o.isCA) {
    AddExt(cert.get(), issuer, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(cert.get(), issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(cert.get(), issuer, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(cert.get(), issuer, NID_ext_key_usage, "serverAuth,clientAuth");
  }
  AddExt(cert.get(), issuer, NID_subject_key_identifier, "hash");
  // Copied from the CA's subject key identifier, which the CA has because MakeCert adds one to
  // everything it makes.
  if (ca != nullptr) AddExt(cert.get(), issuer, NID_authority_key_identifier, "keyid:always");
  std::string san;
  for (const auto& d : o.dnsNames) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : o.ipAddresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  if (!san.empty()) AddExt(cert.get(), issuer, NID_subject_alt_name, san);
  // Signing comes last because the signature covers all fields and extensions set above.
  Check(X509_sign(cert.get(), caKey ? caKey.get() : key.get(), EVP_sha256()) > 0, "sign");
  return {ToPem(cert.get()), ToPem(key.get())};
}

KeyPair MakeCA(const std::string& commonName) {
  CertOptions o;
  o.commonNames = {commonName};
  o.isCA = true;
  // Longer than the 30-day default, so the CA outlives certificates issued with it.
  o.validDays = 365;
  return MakeCert(o, nullptr);
}

KeyPair MakeServerCert(const KeyPair& ca, const std::vector<std::string>& extraNames) {
  CertOptions o;
  o.commonNames = {"localhost"};
  o.dnsNames = {"localhost"};
  o.dnsNames.insert(o.dnsNames.end(), extraNames.begin(), extraNames.end());
  o.ipAddresses = {"127.0.0.1"};
  return MakeCert(o, &ca);
}

Request MakeRequest(const std::string& commonName) {
  PKeyPtr key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  Check(key != nullptr, "keygen");
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(X509_REQ_new(), X509_REQ_free);
  X509_REQ_set_pubkey(req.get(), key.get());
  X509_NAME_add_entry_by_txt(X509_REQ_get_subject_name(req.get()), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  // The request is signed with its own new key, not a CA's. The private key is returned separately
  // and is not part of the request.
  Check(X509_REQ_sign(req.get(), key.get(), EVP_sha256()) > 0, "sign request");
  BIO* bio = BIO_new(BIO_s_mem());
  Check(PEM_write_bio_X509_REQ(bio, req.get()) == 1, "write request");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return {pem, ToPem(key.get())};
}

std::string SignRequest(const std::string& csrPem, const KeyPair& ca, int validDays) {
  BIO* bio = BIO_new_mem_buf(csrPem.data(), static_cast<int>(csrPem.size()));
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr),
                                                          X509_REQ_free);
  BIO_free(bio);
  Check(req != nullptr, "read request");
  PKeyPtr caKey = ParseKey(ca.keyPem);
  X509Ptr caCert = ParseCert(ca.certPem);
  X509Ptr cert(X509_new(), X509_free);
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++gSerial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * validDays);
  // Just the public key and the subject come from the request; serial, validity, issuer and
  // extensions are set here.
  X509_set_pubkey(cert.get(), X509_REQ_get0_pubkey(req.get()));
  X509_set_subject_name(cert.get(), X509_REQ_get_subject_name(req.get()));
  X509_set_issuer_name(cert.get(), X509_get_subject_name(caCert.get()));
  AddExt(cert.get(), caCert.get(), NID_basic_constraints, "critical,CA:FALSE");
  Check(X509_sign(cert.get(), caKey.get(), EVP_sha256()) > 0, "sign");
  return ToPem(cert.get());
}

// Each revoked certificate is parsed only for its serial number, and the issuer is always `ca`. An
// empty list gives a signed CRL that revokes nothing.
std::string MakeCRL(const KeyPair& ca, const std::vector<std::string>& revokedPems) {
  PKeyPtr caKey = ParseKey(ca.keyPem);
  X509Ptr caCert = ParseCert(ca.certPem);
  std::unique_ptr<X509_CRL, decltype(&X509_CRL_free)> crl(X509_CRL_new(), X509_CRL_free);
  // Also counted from zero: 1 means a v2 CRL.
  X509_CRL_set_version(crl.get(), 1);
  X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(caCert.get()));
  std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> now(X509_gmtime_adj(nullptr, 0), ASN1_TIME_free);
  // The list is current for one day, 86400 seconds. The set1 calls copy the times, so `now` can
  // serve again as the revocation date below.
  std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> next(X509_gmtime_adj(nullptr, 86400), ASN1_TIME_free);
  X509_CRL_set1_lastUpdate(crl.get(), now.get());
  X509_CRL_set1_nextUpdate(crl.get(), next.get());
  for (const auto& pem : revokedPems) {
    X509Ptr cert = ParseCert(pem);
    X509_REVOKED* r = X509_REVOKED_new();
    X509_REVOKED_set_serialNumber(r, X509_get_serialNumber(cert.get()));
    X509_REVOKED_set_revocationDate(r, now.get());
    // The CRL takes ownership of the entry, so it is not freed here. The serial was copied into
    // it, so `cert` may go at the end of the iteration.
    X509_CRL_add0_revoked(crl.get(), r);
  }
  // Orders the entries by serial, before signing since the signature covers their order.
  X509_CRL_sort(crl.get());
  Check(X509_CRL_sign(crl.get(), caKey.get(), EVP_sha256()) > 0, "sign CRL");
  BIO* bio = BIO_new(BIO_s_mem());
  Check(PEM_write_bio_X509_CRL(bio, crl.get()) == 1, "write CRL");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

}  // namespace fenwarde::testing
