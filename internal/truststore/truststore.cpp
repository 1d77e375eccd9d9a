/*
 * Locates the host's CA certificates and returns them as one PEM text. Find settles on at most one
 * bundle file and one directory, from the environment or else from the known paths; LoadPEM tries
 * the file and turns to the directory when the file holds no certificate.
 */
#include "internal/truststore/truststore.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/core/env.h"
#include "internal/core/file.h"

namespace fenwarde::truststore {

// The order matters: Find takes the first path that exists.
const std::vector<std::string>& KnownFiles() {
  static const std::vector<std::string> files{
      "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Gentoo, OpenWrt
      "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL 6 and later
      "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // RHEL 7 and later, Rocky, Oracle Linux
      "/etc/ssl/ca-bundle.pem",                             // SLES, openSUSE
      "/var/lib/ca-certificates/ca-bundle.pem",             // SLES 15
      "/etc/pki/tls/cacert.pem",                            // OpenELEC
      "/etc/ssl/cert.pem",                                  // Alpine, OpenWrt
  };
  return files;
}

const std::vector<std::string>& KnownDirs() {
  static const std::vector<std::string> dirs{
      "/etc/ssl/certs",
      "/etc/pki/tls/certs",
      "/var/lib/ca-certificates/pem",  // SLES
      "/etc/pki/ca-trust/extracted/pem",
  };
  return dirs;
}

namespace {

Result<std::string> Slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return Fail(Error("could not read " + p));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

Location Find() {
  Location loc;
  auto file = env::Lookup("SSL_CERT_FILE");
  auto dir = env::Lookup("SSL_CERT_DIR");
  if (file && !file->empty()) loc.file = *file;
  // Only the first directory of a colon-separated list is used: "/a:/b" gives "/a".
  if (dir && !dir->empty()) loc.dir = dir->substr(0, dir->find(':'));
  // One variable is enough to skip the known paths, and the other location then stays empty.
  if (!loc.file.empty() || !loc.dir.empty()) return loc;
  for (const auto& f : KnownFiles()) {
    if (IsRegularFile(f)) {
      loc.file = f;
      break;
    }
  }
  for (const auto& d : KnownDirs()) {
    if (IsDirectory(d)) {
      loc.dir = d;
      break;
    }
  }
  return loc;
}

Result<std::string> LoadPEM() {
  Location loc = Find();
  if (!loc.file.empty()) {
    auto pem = Slurp(loc.file);
    if (pem && pem->find("-----BEGIN CERTIFICATE-----") != std::string::npos) return pem;
    if (loc.dir.empty()) return Fail(Error("no CA certificates in " + loc.file));
  }
  if (loc.dir.empty()) return Fail(Error("no system CA certificates found"));
  std::vector<std::string> names;
  std::error_code ec;
  // A directory that cannot be opened yields no entries and ends in the "no CA certificates" error
  // below.
  for (const auto& e : std::filesystem::directory_iterator(loc.dir, ec)) {
    if (e.is_regular_file(ec)) names.push_back(e.path().string());
  }
  // Directory order is unspecified; sorting makes the result repeatable.
  std::sort(names.begin(), names.end());
  std::string all;
  for (const auto& n : names) {
    auto pem = Slurp(n);
    if (pem && pem->find("-----BEGIN CERTIFICATE-----") != std::string::npos) {
      all += *pem;
      // Keeps the next file's BEGIN line from joining this file's last line.
      if (!all.empty() && all.back() != '\n') all += '\n';
    }
  }
  if (all.empty()) return Fail(Error("no CA certificates in " + loc.dir));
  return all;
}

}  // namespace fenwarde::truststore
