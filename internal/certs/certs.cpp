/*
 * Works out the certname by trying sources in a fixed order: the certificate named by PUPPETCERT,
 * the first key file in the private-key directory, the caller's value, then the host name. The
 * helpers report failure as an empty string and a log record, and GetCertname moves on when the
 * key directory yields an empty name. PUPPETCERT is the exception: once set, its result stands.
 * Host name and resolver are reached through Sources, so they can be replaced.
 */
#include "internal/certs/certs.h"

#include <dirent.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "internal/core/env.h"
#include "internal/core/file.h"
#include "internal/certs/resolver.h"
#include "internal/logger/logger.h"

namespace fenwarde::certs {

namespace {

std::string Lower(std::string s) {
  // The parameter is unsigned because tolower is undefined for negative values, which a plain char
  // can hold for bytes above 127.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Takes the oldest queued error and drops the rest. It describes the failed call only if the queue
// was empty before that call.
std::string OpenSSLError(const char* fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

Result<std::string> SystemHostname() {
  // The buffer is zeroed and its last byte is withheld from gethostname, so the name is terminated
  // even if it was cut short.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return Fail(Error("gethostname: " + ErrnoText(errno)));
  return std::string(buf);
}

}  // namespace

Sources DefaultSources() {
  Sources s;
  s.hostname = SystemHostname;
  s.canonicalName = [](const std::string& host) { return ResolveCanonicalName(host); };
  return s;
}

std::string GetCommonNameFromCertFile(const std::string& path) {
  auto read = ReadFile(path);
  if (!read) {
    logger::Error("failed to fetch hostcert", {{"error", read.error()}});
    return "";
  }
  const std::string& content = *read;

  BIO* bio = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // Takes the first block whatever its type. A private key ahead of the certificate is not
  // skipped; it fails in d2i_X509 below.
  int found = PEM_read_bio(bio, &name, &header, &data, &len);
  BIO_free(bio);
  // Empties the queue so that OpenSSLError below reports the failure of d2i_X509 and nothing
  // older.
  ERR_clear_error();
  if (found != 1) {
    logger::Error("failed to decode hostcert");
    return "";
  }
  const unsigned char* p = data;
  X509* cert = d2i_X509(nullptr, &p, len);
  std::string cn;
  std::string failure;
  if (cert == nullptr) {
    failure = "x509: " + OpenSSLError("malformed certificate");
  } else if (p != data + len) {
    failure = "x509: trailing data";
  } else {
    X509_NAME* subject = X509_get_subject_name(cert);
    int last = -1;
    // Each search resumes after the index found before and ends with a negative one, so `last`
    // keeps the final CN. With three CNs it holds the index of the third; with none it stays -1
    // and the result is "" without a log record.
    for (int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); i >= 0;
         i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) {
      last = i;
    }
    if (last >= 0) {
      ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, last));
      unsigned char* utf8 = nullptr;
      // The CN may be stored in another ASN.1 string type, so it is converted. The buffer is
      // allocated by OpenSSL and has to be freed here.
      int n = ASN1_STRING_to_UTF8(&utf8, s);
      if (n >= 0) {
        cn.assign(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
        OPENSSL_free(utf8);
      }
    }
  }
  // All paths after a successful read meet here, and X509_free accepts the null of a failed parse.
  // `data` must live until now because p points into it.
  X509_free(cert);
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  if (!failure.empty()) {
    logger::Error("failed to parse hostcert", {{"error", failure}});
    return "";
  }
  return cn;
}

std::string getCertnameFromPrivateKey(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    logger::Debug("failed to list directory",
                  {{"error", PathError("open", dir, errno)}, {"path", dir}});
    return "";
  }
  struct Entry {
    std::string name;
    bool isDir;
  };
  std::vector<Entry> entries;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    // Some file systems do not report a type. lstat does not follow links, so a link to a
    // directory counts as a non-directory, just as it does when d_type is filled in.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      isDir = ::lstat((dir + "/" + n).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back({n, isDir});
  }
  ::closedir(d);
  // readdir gives no particular order; sorting makes the choice repeatable when there are several
  // keys.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  for (const auto& e : entries) {
    if (e.isDir) continue;
    // The suffix is matched with case. A file named just ".pem" passes and returns "", which ends
    // the search here even if "node.pem" follows.
    if (e.name.size() >= 4 && e.name.compare(e.name.size() - 4, 4, ".pem") == 0) {
      return e.name.substr(0, e.name.size() - 4);
    }
  }
  logger::Debug("no file found in the directory", {{"path", dir}});
  return "";
}

std::string getHostnameFQDN(const Sources& sources) {
  auto host = sources.hostname();
  if (!host) {
    logger::Debug("failed to get hostname", {{"error", host.error()}});
    return "";
  }
  std::string h = Lower(*host);
  auto canon = sources.canonicalName(h);
  // Without a canonical name the lower-cased host name is used.
  if (!canon) return h;
  std::string c = *canon;
  // Drops the root dot, "node1.acme.lan." becoming "node1.acme.lan". A bare "." ends up empty and
  // falls back to the host name.
  if (!c.empty() && c.back() == '.') c.pop_back();
  c = Lower(c);
  return c.empty() ? h : c;
}

std::string GetCertname(const std::string& given, const Sources& sources) {
  // Returns even an empty result, so a variable that is set but unusable does not fall through to
  // another identity.
  if (auto cert = env::Lookup("PUPPETCERT")) return GetCommonNameFromCertFile(*cert);
  if (auto fromKey = getCertnameFromPrivateKey(sources.privateKeyDir); !fromKey.empty()) return fromKey;
  if (!given.empty()) return given;
  return getHostnameFQDN(sources);
}

std::string GetCustomerID(const std::string& certname) {
  auto first = certname.find('.');
  if (first == std::string::npos) return "";
  auto second = certname.find('.', first + 1);
  // For "node1.acme.lan" the dots are at 5 and 10, so 4 characters from 6 give "acme". With one
  // dot the rest is taken, "a.b" giving "b"; adjacent dots give "".
  return certname.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
}

}  // namespace fenwarde::certs
