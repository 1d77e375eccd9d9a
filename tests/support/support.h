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

}  // namespace fenwarde::testing
