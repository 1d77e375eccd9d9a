#include "internal/httpx/client.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <memory>
#include <mutex>

#include "internal/core/text.h"
#include "internal/httpx/retry.h"
#include "internal/interrupt/interrupt.h"
#include "internal/truststore/truststore.h"

namespace fenwarde::httpx {
namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The process-wide pool of the plain client: a curl share handle holding the
// connection cache, DNS cache and TLS sessions, guarded by one mutex per kind
// of data. Never freed, so that it outlives every caller.
class SharedPool {
 public:
  SharedPool() {
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &SharedPool::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &SharedPool::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  CURLSH* handle() const { return share_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<SharedPool*>(self)->mutexFor(data).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) { static_cast<SharedPool*>(self)->mutexFor(data).unlock(); }
  std::mutex& mutexFor(curl_lock_data data) {
    auto i = static_cast<std::size_t>(data);
    return mutexes_[i < kSlots ? i : 0];
  }

  static constexpr std::size_t kSlots = CURL_LOCK_DATA_LAST;
  CURLSH* share_ = nullptr;
  std::mutex mutexes_[kSlots];
};

CURLSH* sharedPool() {
  static SharedPool* pool = new SharedPool();
  return pool->handle();
}

// The trusted roots as one OpenSSL store, read and parsed once and handed to
// every transfer that verifies its server: with a bundle the size of a
// distribution's (some 150 certificates), parsing it costs more than a whole
// request on a local network. Built again only when the location, or the
// bundle file itself, changes. A dir is looked up lazily, as curl would.
class sharedTrust {
 public:
  // A store to hand over (one reference for the caller), or null when the
  // location cannot be read as it is: then curl reads it and says why.
  X509_STORE* storeFor(const truststore::Location& loc) {
    std::string key = loc.file + '\n' + loc.dir + '\n';
    struct stat st {};
    if (!loc.file.empty()) {
      if (::stat(loc.file.c_str(), &st) != 0) return nullptr;
      key += std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino) + ':' + std::to_string(st.st_size) + ':' +
             std::to_string(st.st_mtim.tv_sec) + '.' + std::to_string(st.st_mtim.tv_nsec);
    }
    std::lock_guard lock(mu_);
    if (!store_ || key != key_) {
      X509_STORE* fresh = build(loc);
      if (!fresh) return nullptr;
      if (store_) X509_STORE_free(store_);
      store_ = fresh;
      key_ = std::move(key);
    }
    X509_STORE_up_ref(store_);
    return store_;
  }

 private:
  static X509_STORE* build(const truststore::Location& loc) {
    X509_STORE* s = X509_STORE_new();
    bool ok = s != nullptr;
    if (ok && !loc.file.empty()) ok = X509_STORE_load_file(s, loc.file.c_str()) == 1;
    if (ok && !loc.dir.empty()) ok = X509_STORE_load_path(s, loc.dir.c_str()) == 1;
    // What curl sets on a store of its own.
    if (ok) ok = X509_STORE_set_flags(s, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN) == 1;
    if (!ok) {
      ERR_clear_error();
      if (s) X509_STORE_free(s);
      return nullptr;
    }
    return s;
  }

  std::mutex mu_;
  std::string key_;
  X509_STORE* store_ = nullptr;
};

sharedTrust& trustCache() {
  static sharedTrust* t = new sharedTrust();  // never freed: transfers may hold it until the end
  return *t;
}

// curl's hook, once the TLS context of a new connection is set up: the
// shared store replaces the context's (placeholder) one, which keeps a
// reference of its own.
CURLcode useSharedTrust(CURL*, void* sslctx, void* store) {
  auto* s = static_cast<X509_STORE*>(store);
  if (X509_STORE_up_ref(s) != 1) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(sslctx), s);
  return CURLE_OK;
}

struct StoreDeleter {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};

struct Transfer {
  const Request* req = nullptr;
  CURL* easy = nullptr;
  Response resp;
  std::size_t received = 0;
  bool tooLarge = false;
  bool headersDone = false;     // the final answer's status and headers are in
  bool stoppedAtHeaders = false;  // statusOnly: the transfer ended on purpose
  Error sinkError;
};

std::optional<std::string> headerValue(const Response& r, std::string_view name) {
  for (const auto& [k, v] : r.Headers) {
    if (k.size() == name.size() &&
        std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
      return v;
  }
  return std::nullopt;
}

// Whether a stop signal ends (or forbids) the request: the first one, or
// the second for a request sent while stopping.
bool stopped(const Request& r) { return interrupt::Count() >= (r.sentWhenStopping ? 2 : 1); }

// Called by curl at least about once a second, also while it waits.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return stopped(*static_cast<Transfer*>(user)->req) ? 1 : 0;
}

size_t onBody(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * nmemb;
  if (t->req->sink) {
    if (Error e = t->req->sink(std::string_view(data, n))) {
      t->sinkError = e;
      return 0;
    }
    return n;
  }
  if (t->received + n > t->req->maxBodyBytes) {
    t->tooLarge = true;
    return 0;
  }
  t->received += n;
  t->resp.Body.append(data, n);
  return n;
}

std::string trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
  return std::string(s.substr(b, e - b));
}

size_t onHeader(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * nmemb;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new response begins (after a redirect or an interim 1xx answer).
    t->resp.Headers.clear();
    t->resp.Body.clear();
    t->received = 0;
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    // The end of one answer's headers: is it the final answer?
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    bool interim = status >= 100 && status < 200;
    bool followed = t->req->maxRedirects > 0 && status >= 300 && status < 400 &&
                    headerValue(t->resp, "location").has_value();
    if (!interim && !followed) {
      t->headersDone = true;
      if (t->req->statusOnly) {
        t->stoppedAtHeaders = true;
        return 0;  // ends the transfer; the status is what was asked for
      }
    }
    return n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->resp.Headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return n;
}

// Replaces every occurrence of `what` in `s`.
void scrub(std::string& s, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (std::size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + with.size())) {
    s.replace(pos, what.size(), with);
  }
}

std::string shownURL(const Request& r) { return text::RedactURL(r.urlInErrors.empty() ? r.url : r.urlInErrors); }

// Keeps the hidden parts of the URL (user information, query) out of a
// cause text taken from curl.
std::string safeCause(const Request& r, std::string cause) {
  std::string shown = shownURL(r);
  if (shown == r.url) return cause;
  scrub(cause, r.url, shown);
  auto q = r.url.find_first_of("?#");
  if (q != std::string::npos && q + 1 < r.url.size()) scrub(cause, std::string_view(r.url).substr(q + 1), "…");
  if (text::HasUserInfo(r.url)) {
    auto begin = r.url.find("://") + 3;
    auto at = std::string_view(r.url).substr(0, r.url.find_first_of("/?#", begin)).rfind('@');
    scrub(cause, std::string_view(r.url).substr(begin, at - begin), "…");
  }
  return cause;
}

bool isHTTPS(std::string_view url) {
  return url.size() >= 8 && ::strncasecmp(url.data(), "https://", 8) == 0;
}

// What curl's text for a time limit means, in the program's words.
std::string timeoutCause(const Request& r, const Transfer& t, std::string_view curlText) {
  if (curlText.starts_with("Operation too slow")) {
    // Nothing at all from a server that took the request is no answer.
    if (!t.headersDone && t.resp.Headers.empty()) return "did not answer within " + DurationText(r.lowSpeedTime);
    return "stalled: less than " + std::to_string(r.lowSpeedBytes) + " bytes/s for " + DurationText(r.lowSpeedTime);
  }
  // Connected means the TLS handshake is done (the TCP connect alone for
  // plain http).
  curl_off_t connected = 0;
  char* effective = nullptr;
  curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &effective);
  bool clear = effective != nullptr && std::string_view(effective).starts_with("http://");
  curl_easy_getinfo(t.easy, clear ? CURLINFO_CONNECT_TIME_T : CURLINFO_APPCONNECT_TIME_T, &connected);
  auto bound = r.totalTimeout;
  if (connected == 0 && r.connectTimeout.count() > 0 && (bound.count() == 0 || r.connectTimeout < bound)) {
    bound = r.connectTimeout;
  }
  if (connected == 0) return "could not connect within " + DurationText(bound);
  if (!t.headersDone) return "did not answer within " + DurationText(bound);
  return "did not finish within " + DurationText(bound);
}

Error requestError(const Request& r, const std::string& cause) {
  return Error(OpName(r.method) + " " + text::Quote(shownURL(r)) + ": " + safeCause(r, cause));
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::string DurationText(std::chrono::milliseconds d) {
  // Long limits read in minutes ("30 min"), short ones in seconds ("60 s").
  if (d.count() >= 600000 && d.count() % 60000 == 0) return std::to_string(d.count() / 60000) + " min";
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

std::string OpName(std::string_view method) {
  std::string out;
  for (std::size_t i = 0; i < method.size(); ++i) {
    auto c = static_cast<unsigned char>(method[i]);
    out.push_back(static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c)));
  }
  return out;
}

Error ValidateURL(const std::string& url, const std::string& urlInErrors) {
  globalInit();
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc == CURLUE_OK) return Error();
  // The URL may hold a secret in its query: the copy made for the error
  // text is wiped.
  Request shown;
  shown.url = url;
  shown.urlInErrors = urlInErrors;
  Error err("parse " + text::Quote(shownURL(shown)) + ": " + safeCause(shown, curl_url_strerror(rc)));
  text::Wipe(shown.url);
  return err;
}

Result<Response> Do(const Request& r) {
  if (stopped(r)) return Fail(interrupt::Err());
  globalInit();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return Fail(requestError(r, "could not create a transfer handle"));
  // The rule lives here, not only in the callers' checks: a package or a
  // token never travels in clear text, whoever builds the request.
  if (r.httpsOnly && !isHTTPS(r.url)) return Fail(requestError(r, "only https is allowed"));
  CURL* c = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  Transfer t;
  t.req = &r;
  t.easy = c;

  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, r.httpsOnly ? "https" : "http,https");
  // A redirect never leads to clear text: neither a package nor a token
  // travels over http because a server or a proxy said so.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, r.maxRedirects > 0 ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(r.maxRedirects));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  // A proxy's answer to CONNECT is not the server's: it is not read as one
  // (a status-only request would stop at it).
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

  // Method and body.
  bool isGet = r.method == "GET";
  bool isHead = r.method == "HEAD";
  bool needsBody = r.body.has_value() || !(isGet || isHead);
  if (isHead) {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (isGet && !r.body) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }
  static const char kEmpty[] = "";
  if (needsBody) {
    const std::string* b = r.body ? &*r.body : nullptr;
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, b ? b->data() : kEmpty);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b ? b->size() : 0));
  }

  // Headers: the caller's, and none of curl's form defaults.
  curl_slist* raw = nullptr;
  bool hasContentType = false;
  for (const auto& [name, value] : r.headers) {
    std::string line = name + ": " + value;
    if (text::HasControlChar(line)) return Fail(requestError(r, "invalid header field " + text::Quote(name)));
    if (OpName(name) == "Content-type") hasContentType = true;
    raw = curl_slist_append(raw, line.c_str());
  }
  if (needsBody && !hasContentType) raw = curl_slist_append(raw, "Content-Type:");
  raw = curl_slist_append(raw, "Expect:");
  std::unique_ptr<curl_slist, SlistDeleter> headers(raw);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  // Transport.
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, r.http11Only ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_2TLS);
  if (r.proxy == ProxyPolicy::None) curl_easy_setopt(c, CURLOPT_PROXY, "");
  if (r.proxy == ProxyPolicy::Explicit) {
    curl_easy_setopt(c, CURLOPT_PROXY, r.proxyURL.c_str());
    // The environment's no_proxy does not apply to a proxy given outright.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "");
  }
  if (r.sharedPool) {
    curl_easy_setopt(c, CURLOPT_SHARE, sharedPool());
  } else {
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  }
  if (r.connectTimeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.connectTimeout.count()));
  }
  if (r.totalTimeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(r.totalTimeout.count()));
  }
  if (r.lowSpeedBytes > 0 && r.lowSpeedTime.count() > 0) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, r.lowSpeedBytes);
    // curl counts the low-speed time in whole seconds.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>((r.lowSpeedTime.count() + 999) / 1000)));
  }
  // A connection whose peer vanished without a word is noticed.
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, 15L);
  // Whatever the host's OpenSSL configuration allows.
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  truststore::Location trust;
  std::string placeholderDir;
  std::unique_ptr<X509_STORE, StoreDeleter> shared;  // held for the whole transfer
  if (r.verifyServer && r.trustedCAPem) {
    // Only the given CA: neither the trust store nor curl's built-in paths.
    curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    curl_blob ca{const_cast<char*>(r.trustedCAPem->data()), r.trustedCAPem->size(), CURL_BLOB_COPY};
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &ca);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  } else if (r.verifyServer) {
    trust = truststore::Find();
    if (!trust.file.empty() || !trust.dir.empty()) shared.reset(trustCache().storeFor(trust));
    if (shared) {
      // curl parses nothing itself: no bundle file, and a directory (only
      // named, never read: lookups in it are lazy) so that it does not fall
      // back to OpenSSL's default files either. The hook then puts the
      // shared store in place before every handshake.
      if (!trust.dir.empty()) {
        placeholderDir = trust.dir;
      } else {
        auto slash = trust.file.find_last_of('/');
        placeholderDir = slash == std::string::npos ? "." : trust.file.substr(0, slash + 1);
      }
      curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(c, CURLOPT_CAPATH, placeholderDir.c_str());
      curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &useSharedTrust);
      curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, shared.get());
    } else if (!trust.file.empty() || !trust.dir.empty()) {
      curl_easy_setopt(c, CURLOPT_CAINFO, trust.file.empty() ? nullptr : trust.file.c_str());
      curl_easy_setopt(c, CURLOPT_CAPATH, trust.dir.empty() ? nullptr : trust.dir.c_str());
    }
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  } else {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (r.clientCert) {
    curl_blob cert{const_cast<char*>(r.clientCert->certChainPem.data()), r.clientCert->certChainPem.size(),
                   CURL_BLOB_COPY};
    curl_blob key{const_cast<char*>(r.clientCert->keyPem.data()), r.clientCert->keyPem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(c, CURLOPT_SSLCERT_BLOB, &cert);
    curl_easy_setopt(c, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(c, CURLOPT_SSLKEY_BLOB, &key);
    curl_easy_setopt(c, CURLOPT_SSLKEYTYPE, "PEM");
  }

  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_ABORTED_BY_CALLBACK && stopped(r)) return Fail(interrupt::Err());
  if (t.stoppedAtHeaders && rc == CURLE_WRITE_ERROR) rc = CURLE_OK;
  if (t.tooLarge) {
    return Fail(requestError(r, "response body larger than " + std::to_string(r.maxBodyBytes) + " bytes"));
  }
  if (t.sinkError) return Fail(Error(requestError(r, t.sinkError.Message()).Message(), t.sinkError));
  if (rc != CURLE_OK) {
    std::string cause = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    while (!cause.empty() && (cause.back() == '\n' || cause.back() == '\r')) cause.pop_back();
    if (rc == CURLE_OPERATION_TIMEDOUT) cause = timeoutCause(r, t, cause);
    if (rc == CURLE_UNSUPPORTED_PROTOCOL) {
      if (auto location = headerValue(t.resp, "location")) {
        cause = "refused to follow a redirect to " + text::Quote(text::RedactURL(*location)) + ": only https is allowed";
      }
    }
    long osErr = 0;
    curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &osErr);
    bool transient = rc == CURLE_COULDNT_CONNECT || rc == CURLE_OPERATION_TIMEDOUT || rc == CURLE_GOT_NOTHING ||
                     rc == CURLE_SEND_ERROR || rc == CURLE_RECV_ERROR || rc == CURLE_PARTIAL_FILE ||
                     osErr == ECONNRESET;
    Error err = requestError(r, cause);
    if (transient) return Fail(Error(err.Message(), ErrTransient()));
    return Fail(err);
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  t.resp.StatusCode = status;
  return std::move(t.resp);
}

Request PlainRequest(std::string method, std::string url) {
  Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.proxy = ProxyPolicy::FromEnvironment;
  r.sharedPool = true;
  r.connectTimeout = std::chrono::seconds(30);
  return r;
}

Request CertificateRequest(std::string method, std::string url, ClientCertificate cert) {
  Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.clientCert = std::move(cert);
  // The same proxy as the other calls of the management API: a host that
  // reaches the API only through a proxy reaches it for every call.
  r.proxy = ProxyPolicy::FromEnvironment;
  r.http11Only = true;
  r.sharedPool = false;
  r.totalTimeout = std::chrono::seconds(15);
  r.maxRedirects = 0;
  return r;
}

Request ProbeRequest(std::string method, std::string url) {
  Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.httpsOnly = false;
  r.verifyServer = false;
  r.proxy = ProxyPolicy::None;
  r.sharedPool = false;
  r.totalTimeout = std::chrono::seconds(5);
  r.statusOnly = true;
  return r;
}

}  // namespace fenwarde::httpx
