// Test-only helpers: temporary directories, files and a small PKI made with
// OpenSSL by the test itself.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace fenwarde::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with its content when
// the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Writes `content` to path()/name (parents created) and returns the path.
  std::filesystem::path Write(const std::string& name, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

std::string ReadFile(const std::filesystem::path& p);
void WriteFile(const std::filesystem::path& p, const std::string& content);

// A key and certificate in PEM form.
struct KeyPair {
  std::string certPem;
  std::string keyPem;
};

struct CertOptions {
  // Subject common names, in order (several CN attributes are allowed).
  std::vector<std::string> commonNames;
  std::vector<std::string> dnsNames;  // subjectAltName DNS entries
  std::vector<std::string> ipAddresses;  // subjectAltName IP entries
  bool isCA = false;
  int validDays = 30;
};

// A self-signed certificate authority.
KeyPair MakeCA(const std::string& commonName);
// A certificate signed by `ca`, or self-signed when `ca` is null.
KeyPair MakeCert(const CertOptions& options, const KeyPair* ca);
// A server certificate for localhost / 127.0.0.1 (and `extraNames`).
KeyPair MakeServerCert(const KeyPair& ca, const std::vector<std::string>& extraNames = {});

// A certificate request for `commonName` with a fresh key.
struct Request {
  std::string csrPem;
  std::string keyPem;
};
Request MakeRequest(const std::string& commonName);
// The CA signs the request: a certificate for its key and name.
std::string SignRequest(const std::string& csrPem, const KeyPair& ca, int validDays = 30);
// The CA's revocation list naming the certificates (PEM) given.
std::string MakeCRL(const KeyPair& ca, const std::vector<std::string>& revokedPems);

}  // namespace fenwarde::testing
