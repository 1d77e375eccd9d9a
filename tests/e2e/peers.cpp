// The local peers of the end-to-end sandbox, in one process: the management
// API, the gRPC log server, the package repository and the Puppet server's
// status endpoint, all behind ONE TLS listener (127.0.0.1:443 in the sandbox).
//
// The API host and the log server are the same host and port, as in
// production, so every TLS connection is routed by the ALPN protocol chosen
// in the handshake: "http/1.1" whenever the client offers it (curl and
// libcurl offer h2 and http/1.1), "h2" when only h2 is offered (gRPC). h2
// connections are piped byte for byte to an in-process plaintext gRPC server
// on another loopback port; http/1.1 connections are served here, routed by
// Host header and path.
//
// Everything received is appended to the record file as one JSON object per
// line, flushed at once, so that a test can read it while the peers run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include "fenwarde/settings.h"
#include "internal/rpc/rpc.h"

namespace {

using json = nlohmann::json;

// ---------------------------------------------------------------- recording

class Recorder {
 public:
  // Append mode keeps the records that an earlier run left at the same path. A failed open throws
  // here, and since a constructor that throws gets no destructor call, fclose below does not meet
  // a null file.
  explicit Recorder(const std::string& path) : file_(std::fopen(path.c_str(), "a")) {
    if (file_ == nullptr) throw std::runtime_error("cannot open record file " + path + ": " + std::strerror(errno));
  }
  ~Recorder() { std::fclose(file_); }
  // Every record also says when it was written (milliseconds since the
  // peers started) and how many client connections were open then: the
  // load that several hosts at once put on the peers.
  void Write(json record) {
    // The record is a by-value copy, so these stamps do not reach the caller's object. The steady
    // clock keeps at_ms unaffected by changes of the system time. It is taken before the lock, so
    // two threads may write their lines in a slightly different order than their at_ms values.
    record["at_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count();
    record["open_connections"] = open_.load();
    // Bytes that are not UTF-8 become U+FFFD rather than losing the record.
    std::string line = record.dump(-1, ' ', false, json::error_handler_t::replace);
    // Printing and flushing share one critical section, so records from different connection
    // threads cannot mix within a line. The JSON text is built before it, which keeps the lock
    // short.
    std::lock_guard lock(mu_);
    std::fprintf(file_, "%s\n", line.c_str());
    std::fflush(file_);
  }
  void Opened() { ++open_; }
  void Closed() { --open_; }

 private:
  std::mutex mu_;
  std::FILE* file_;
  // Raised at the start of serveConnection and lowered at its end. It is atomic because Write
  // reads it without holding mu_.
  std::atomic<int> open_{0};
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// ---------------------------------------------------------------- settings

struct HostPath {
  std::string host;  // lower case, without port
  std::string path;  // without a trailing "/"
};

std::string lower(std::string s) {
  // The lambda takes unsigned char because std::tolower is undefined for the negative values that
  // a plain char may hold.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Returns the host without port or brackets: "host:8140" gives "host" and "[::1]:443" gives "::1".
// A bare "::1" has more than one colon, so its first and last colon differ and it is kept whole
// rather than cut at the last one.
std::string stripPort(std::string_view hostport) {
  if (!hostport.empty() && hostport.front() == '[') {
    auto end = hostport.find(']');
    return std::string(hostport.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
  }
  auto colon = hostport.rfind(':');
  if (colon != std::string_view::npos && hostport.find(':') == colon) hostport = hostport.substr(0, colon);
  return std::string(hostport);
}

// "https://host[:port]/path" (or a bare host name) into host and path.
HostPath splitURL(std::string_view url) {
  HostPath out;
  auto scheme = url.find("://");
  if (scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  auto slash = url.find('/');
  out.host = lower(stripPort(url.substr(0, slash)));
  // The slashes at the end are removed next, because handle() appends its own "/" to this path
  // when it matches prefixes. A slash left here would make it look for "//".
  if (slash != std::string_view::npos) out.path = std::string(url.substr(slash));
  while (!out.path.empty() && out.path.back() == '/') out.path.pop_back();
  return out;
}

// What one endpoint answers; every field can be changed by the scenario.
struct Answer {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
};

// Filled from the command line in main and copied into Peers. After that the connection threads
// just read their copy, so it needs no lock.
struct Options {
  std::string listen = "127.0.0.1";
  int port = 443;
  std::string certFile, keyFile, agentCAFile;
  std::string recordFile, readyFile;
  std::vector<std::string> puppetHosts;
  std::string logServer = "up";  // up | down | refuse | stall
  // The Puppet CA's other reads (certificate/NAME, certificate_request/NAME,
  // certificate_revocation_list/ca) answered from the files under it by
  // their path; empty: 404.
  std::string caDir;
  // Keyed by the kind that handle() assigns to a request. Kinds without an entry here ("unknown",
  // "api-unknown", "ca-read") keep the answer that the routing itself chose.
  std::map<std::string, Answer> answers;
  // Path prefixes on the repository host that serve the repository too
  // (a mirror of its tree).
  std::vector<std::string> mirrors;
  // KIND -> what its 1st, 2nd, ... request gets; the last one repeats.
  std::map<std::string, std::vector<std::string>> sequences;
};

// The kinds that the KIND=VALUE options accept. A new kind also needs an entry in defaultAnswers,
// a route in handle() and a mention in the error text of kindValue.
const std::vector<std::string> kKinds = {"verify", "failure", "report", "repository", "status", "puppet-ca"};

// The starting answers, one for each name in kKinds; main then overwrites single fields from the
// options. Where the third value is left out, the content type stays application/json.
std::map<std::string, Answer> defaultAnswers() {
  std::map<std::string, Answer> a;
  a["verify"] = {200, R"({"status":200,"success":true,"data":"token verified","message":"","resolution":"","error_text":""})"};
  a["failure"] = {200, R"({"status":200,"success":true,"data":"failure recorded","message":"","resolution":"","error_text":""})"};
  a["report"] = {204, ""};
  a["repository"] = {200, "", "application/octet-stream"};  // body: see repositoryBody
  a["status"] = {200, R"({"puppet-server":{"service_version":"8.8.0","state":"running"}})"};
  // The server's CA certificate: none unless a scenario gives one (--body-file puppet-ca=PEM).
  a["puppet-ca"] = {404, "Not Found: Could not find certificate ca\n", "text/plain"};
  return a;
}

struct Hosts {
  HostPath api, beta, repository;
  std::set<std::string> puppet;

  // Every host name the peers answer for, once each, in a stable order.
  std::vector<std::string> All() const {
    std::vector<std::string> out;
    // The vector keeps the order of insertion: API, beta, repository, then the Puppet hosts in the
    // sorted order of their set. The linear search drops a name that two roles share, and empty
    // names are skipped.
    auto add = [&](const std::string& h) {
      if (!h.empty() && std::find(out.begin(), out.end(), h) == out.end()) out.push_back(h);
    };
    add(api.host);
    add(beta.host);
    add(repository.host);
    for (const auto& p : puppet) add(p);
    return out;
  }
};

// The names come from the settings compiled into the build, so the peers answer for the hosts that
// those settings name. --puppet-host adds to the default Puppet server and does not replace it; of
// those entries just the host part is used.
Hosts makeHosts(const Options& o) {
  Hosts h;
  h.api = splitURL(fenwarde::settings::kAPIURL);
  h.beta = splitURL(fenwarde::settings::kBetaAPIURL);
  h.repository = splitURL(fenwarde::settings::kRepositoryURL);
  h.puppet.insert(splitURL(fenwarde::settings::kDefaultPuppetServer).host);
  for (const auto& p : o.puppetHosts) h.puppet.insert(splitURL(p).host);
  return h;
}

// ---------------------------------------------------------------- helpers

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX, so "%41" becomes 4 * 16 + 1 = 65, "A". A "%" without two hex digits after it is
// copied as it stands, and the test i + 2 < size keeps both look-ahead reads inside the view.
// Query strings pass plusIsSpace as true; path segments pass false, where "+" is an ordinary
// character.
std::string percentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else if (plusIsSpace && s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Query parameters, decoded as a form; a name given twice keeps every value.
json decodeQuery(std::string_view query) {
  // Example: "a=1&a=2&b" gives {"a": ["1", "2"], "b": ""}. Empty pairs, as in "a=1&&b=2", are
  // skipped.
  json params = json::object();
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string name = percentDecode(pair.substr(0, eq), true);
    // "b" and "b=" both decode to an empty value; the raw query text that handle() records still
    // tells them apart.
    std::string value = eq == std::string_view::npos ? "" : percentDecode(pair.substr(eq + 1), true);
    if (!params.contains(name)) {
      params[name] = value;
    } else {
      // The first repeat turns the plain string into a one-element array; later repeats find an
      // array already and just append to it.
      if (!params[name].is_array()) params[name] = json::array({params[name]});
      params[name].push_back(value);
    }
  }
  return params;
}

// send may accept fewer bytes than asked, so the loop moves on by what was taken. MSG_NOSIGNAL
// turns a closed peer into an error return instead of SIGPIPE, and false tells pipeH2 to drop the
// connection.
bool writeAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool sslWriteAll(SSL* ssl, const char* data, std::size_t n) {
  while (n > 0) {
    // SSL_write takes an int length, hence pieces of at most 1 MiB. On a retry neither data nor n
    // has changed, so the call is repeated with the same arguments, as OpenSSL requires. With n ==
    // 0 the loop does not run, which avoids a zero-length SSL_write.
    int w = SSL_write(ssl, data, static_cast<int>(std::min<std::size_t>(n, 1 << 20)));
    if (w <= 0) {
      int e = SSL_get_error(ssl, w);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) continue;
      return false;
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// ---------------------------------------------------------------- gRPC log server

class LogService final : public ::Webtee::Service {
 public:
  LogService(Recorder* rec, std::string mode) : rec_(rec), mode_(std::move(mode)) {}

  // Writes one record per call in every mode, and before the status is returned, so a client that
  // has its answer can already find the record in the file.
  grpc::Status SendLog(grpc::ServerContext* ctx, grpc::ServerReader<::LogLine>* reader,
                       ::ReceiveResponse* reply) override {
    json record = {{"kind", "grpc"}, {"method", std::string(fenwarde::rpc::kSendLogMethod)}};
    json headers = json::object();
    json certs = json::array();
    for (const auto& [key, value] : ctx->client_metadata()) {
      // The metadata views are not zero-terminated, so they are copied by length. The map can hold
      // a key more than once: headers keeps the last value seen, while certs collects every value
      // of the certificate header, which makes a repeated one visible to a test.
      std::string k(key.data(), key.size()), v(value.data(), value.size());
      headers[k] = v;
      if (k == fenwarde::rpc::kCertHeader) certs.push_back(v);
    }
    record["headers"] = headers;
    record["quillmar_cert"] = certs;
    // Refuses without reading the stream, so the record has an empty list of lines even when the
    // client had sent some.
    if (mode_ == "refuse") {
      record["lines"] = json::array();
      record["refused"] = true;
      rec_->Write(record);
      return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "log stream refused");
    }
    // The wait below is bounded: 6000 rounds of 100 ms are 600 s, after which the call ends even
    // if the client has not cancelled.
    if (mode_ == "stall") {
      // Takes the call and never reads from it, until the client gives up.
      for (int i = 0; i < 6000 && !ctx->IsCancelled(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      record["lines"] = json::array();
      record["stalled"] = true;
      record["cancelled"] = ctx->IsCancelled();
      rec_->Write(record);
      return grpc::Status(grpc::StatusCode::CANCELLED, "log stream stalled");
    }
    json lines = json::array();
    ::LogLine line;
    // Read returns false both when the client has finished writing and when the call breaks off.
    // Lines that arrived before a break are still recorded, and the "cancelled" field below tells
    // the two endings apart.
    while (reader->Read(&line)) {
      lines.push_back({{"timestamp", line.timestamp()}, {"line", line.line()}, {"pipe", line.pipe()}});
    }
    record["lines"] = lines;
    record["cancelled"] = ctx->IsCancelled();
    rec_->Write(record);
    // On success fenwarde-e2e-logclient prints this text, so the line count reaches its standard
    // output.
    reply->set_message("received " + std::to_string(lines.size()) + " lines");
    reply->set_elapsed_time(0);
    return grpc::Status::OK;
  }

 private:
  // Borrowed, not owned: the Recorder must outlive the gRPC server that calls this service. In
  // main it is declared first for that reason to hold.
  Recorder* rec_;
  std::string mode_;
};

// Returns a connected socket that the caller must close, or -1 on failure with nothing left open.
int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // Without TCP_NODELAY small h2 frames could be held back until earlier ones are acknowledged.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Pipes the decrypted h2 stream to the gRPC server and back until either
// side closes. One thread, so the SSL object is never used concurrently.
void pipeH2(SSL* ssl, int tlsFd, int grpcPort) {
  int up = connectLoopback(grpcPort);
  if (up < 0) return;
  // One buffer serves both directions, because whatever was read is written out in full before the
  // next read.
  std::vector<char> buf(1 << 16);
  for (;;) {
    pollfd fds[2] = {{tlsFd, POLLIN, 0}, {up, POLLIN, 0}};
    // SSL_read may have decrypted more than the caller took. Those bytes sit inside the SSL object
    // where poll on the socket cannot see them, so polling now could wait forever. Instead the TLS
    // side is marked readable by hand; the gRPC side keeps revents 0 and waits for the next round.
    if (SSL_pending(ssl) == 0) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
    } else {
      fds[0].revents = POLLIN;
    }
    // Any event counts, not just POLLIN, so a hang-up or socket error also leads to a read, which
    // then reports the end and leaves the loop.
    if (fds[0].revents != 0) {
      // WANT_READ is not an end here: a TLS record without application data, such as a session
      // ticket, can wake poll, and with auto-retry cleared in makeContext SSL_read returns at
      // once. The loop then goes back to polling both sides.
      int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
      if (n > 0) {
        if (!writeAll(up, buf.data(), static_cast<std::size_t>(n))) break;
      } else if (SSL_get_error(ssl, n) != SSL_ERROR_WANT_READ) {
        break;
      }
    }
    if (fds[1].revents != 0) {
      ssize_t n = ::recv(up, buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (!sslWriteAll(ssl, buf.data(), static_cast<std::size_t>(n))) break;
    }
  }
  ::close(up);
}

// ---------------------------------------------------------------- HTTP/1.1

struct Request {
  std::string method, target, version;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Names compare without regard to case and the first match wins. The headers vector keeps
  // repeats and the spelling received; handle() joins the repeats for the record.
  std::optional<std::string> Header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (lower(k) == lower(std::string(name))) return v;
    return std::nullopt;
  }
};

// Buffers the decrypted stream of one connection. Bytes read beyond the end of a request stay in
// buf_ for the next readRequest, so one Conn has to serve the whole connection; a fresh one per
// request would lose pipelined data.
class Conn {
 public:
  explicit Conn(SSL* ssl) : ssl_(ssl) {}
  // Reads until `buf_` holds `delim`; false at the end of the stream.
  bool ReadUntil(std::string_view delim, std::size_t limit) {
    while (buf_.find(delim) == std::string::npos) {
      // The limit is checked just while the delimiter is missing and before each read, so the
      // buffer can grow past it by one read, at most 16384 bytes.
      if (buf_.size() > limit || !fill()) return false;
    }
    return true;
  }
  // Waits until at least n bytes are buffered and removes none of them; the caller follows with
  // Take.
  bool ReadN(std::size_t n) {
    while (buf_.size() < n)
      if (!fill()) return false;
    return true;
  }
  std::string Take(std::size_t n) {
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }
  std::string& Buffer() { return buf_; }
  bool Write(const std::string& s) { return sslWriteAll(ssl_, s.data(), s.size()); }

 private:
  bool fill() {
    char tmp[16384];
    for (;;) {
      // The accepted socket is blocking, so repeating after WANT_READ waits inside SSL_read rather
      // than spinning. Any other result without data, a clean close or an error, counts as the end
      // of the stream.
      int n = SSL_read(ssl_, tmp, sizeof tmp);
      if (n > 0) {
        buf_.append(tmp, static_cast<std::size_t>(n));
        return true;
      }
      if (SSL_get_error(ssl_, n) != SSL_ERROR_WANT_READ) return false;
    }
  }
  SSL* ssl_;
  std::string buf_;
};

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// Limits the wait for the end of the request head, and also for a chunk-size or trailer line.
// kMaxBody below limits a declared Content-Length and the running total of a chunked body; passing
// it ends the connection without an answer.
constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kMaxBody = 16 * 1024 * 1024;

// Reads one request; nullopt at the end of the connection or on bad input.
std::optional<Request> readRequest(Conn& c) {
  // Blank lines before a request are allowed.
  while (c.Buffer().rfind("\r\n", 0) == 0) c.Take(2);
  if (!c.ReadUntil("\r\n\r\n", kMaxHead)) return std::nullopt;
  auto end = c.Buffer().find("\r\n\r\n");
  std::string head = c.Take(end + 4);
  Request r;
  std::size_t pos = head.find("\r\n");
  std::string first = head.substr(0, pos);
  // The target is what lies between the first and the last space. In "GET /a HTTP/1.1" these are
  // at 3 and 6, so the target is the 6 - 3 - 1 = 2 characters "/a". With a single space both
  // positions are equal and the request is rejected.
  auto sp1 = first.find(' '), sp2 = first.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return std::nullopt;
  r.method = first.substr(0, sp1);
  r.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  r.version = first.substr(sp2 + 1);
  // Starts just after the request line. The head was taken with its closing blank line, and there
  // eol equals at, which ends the loop.
  for (std::size_t at = pos + 2; at < head.size();) {
    std::size_t eol = head.find("\r\n", at);
    if (eol == std::string::npos || eol == at) break;
    std::string line = head.substr(at, eol - at);
    at = eol + 2;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    r.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  // A client that sent this header may hold back its body until it sees the interim answer, so it
  // has to go out before any of the body is read.
  if (auto expect = r.Header("expect"); expect && lower(*expect) == "100-continue") {
    if (!c.Write("HTTP/1.1 100 Continue\r\n\r\n")) return std::nullopt;
  }
  // Chunked coding is tested first, so a Content-Length sent along with it is ignored. With
  // neither header the body stays empty.
  if (auto te = r.Header("transfer-encoding"); te && lower(*te).find("chunked") != std::string::npos) {
    for (;;) {
      if (!c.ReadUntil("\r\n", kMaxHead)) return std::nullopt;
      std::string sizeLine = c.Take(c.Buffer().find("\r\n") + 2);
      // For "5\r\nhello\r\n" the size is 5: ReadN waits for 7 bytes, Take(5) moves "hello" to the
      // body and Take(2) drops the line end. strtoul stops at the first character that is not a
      // hex digit, so an extension after ";" has no effect.
      std::size_t size = std::strtoul(sizeLine.c_str(), nullptr, 16);
      if (size == 0) {
        // Trailers end with an empty line.
        for (;;) {
          if (!c.ReadUntil("\r\n", kMaxHead)) return std::nullopt;
          std::string t = c.Take(c.Buffer().find("\r\n") + 2);
          if (t == "\r\n") break;
        }
        break;
      }
      if (r.body.size() + size > kMaxBody || !c.ReadN(size + 2)) return std::nullopt;
      r.body += c.Take(size);
      c.Take(2);
    }
  } else if (auto cl = r.Header("content-length")) {
    std::size_t n = std::strtoul(cl->c_str(), nullptr, 10);
    if (n > kMaxBody || !c.ReadN(n)) return std::nullopt;
    r.body = c.Take(n);
  }
  return r;
}

std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    // Codes not listed, such as the 301 of a redirect step, get this text; clients act on the
    // number and not on the phrase.
    default: return "Status";
  }
}

// Two flags, because the handshake accepts any certificate: presented says that one was sent,
// verified that it passed the check against the agent CA. The report endpoint decides on verified.
struct ClientCert {
  bool presented = false;
  bool verified = false;  // chains to the agent CA
  std::string cn;
};

ClientCert clientCert(SSL* ssl) {
  ClientCert out;
  // The get1 call returns a reference of its own, which X509_free below must release.
  X509* peer = SSL_get1_peer_certificate(ssl);
  if (peer == nullptr) return out;
  out.presented = true;
  // OpenSSL also reports X509_V_OK when the client sent no certificate at all, so this result
  // means something just because the null check above has passed. Without --agent-ca no CA is
  // loaded and a presented certificate stays unverified.
  out.verified = SSL_get_verify_result(ssl) == X509_V_OK;
  char cn[256] = {0};
  if (X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn) > 0) out.cn = cn;
  X509_free(peer);
  return out;
}

// One object is shared by the threads of all connections. o_ and hosts_ do not change after
// construction; seen_ does, and is guarded by mu_.
class Peers {
 public:
  // hosts_ is built from the member o_, since the parameter o has been moved from by then. This
  // relies on o_ being declared before hosts_, as members are initialized in the order of their
  // declaration.
  Peers(Options o, Recorder* rec, int grpcPort) : o_(std::move(o)), hosts_(makeHosts(o_)), rec_(rec), grpcPort_(grpcPort) {}

  void ServeHTTP(SSL* ssl, int fd, const ClientCert& cert) {
    Conn c(ssl);
    for (;;) {
      auto req = readRequest(c);
      if (!req) return;
      // HTTP/1.1 connections stay open for further requests unless the client asks otherwise;
      // HTTP/1.0 ones are closed after one answer.
      bool close = lower(req->Header("connection").value_or("")) == "close" || req->version == "HTTP/1.0";
      std::string action;
      // handle() also writes the record, so an exchange is recorded before any byte of its answer
      // goes out, and even when a stall means that none will.
      std::string response = handle(*req, cert, &action);
      if (action == "stall") {
        // Took the request; never answers, until the client hangs up.
        for (int i = 0; i < 6000; ++i) {
          pollfd p{fd, POLLRDHUP, 0};
          // POLLRDHUP reports that the client closed its side, while further request data does not
          // end the wait. The loop is bounded at 6000 * 100 ms = 600 s.
          if (::poll(&p, 1, 100) > 0) return;
        }
        return;
      }
      // Goes in right after the status line. It has to come before the trickle branch, which works
      // out where the body starts from the finished text.
      if (close) response.insert(response.find("\r\n") + 2, "Connection: close\r\n");
      if (action.rfind("trickle:", 0) == 0) {
        // The headers at once, then the body one byte at a time.
        int ms = std::stoi(action.substr(8));
        // The first blank line ends the headers. Content-Length has already announced the full
        // size, so the client keeps waiting for the rest: with "trickle:50" a body of 20 bytes
        // takes about one second.
        auto bodyAt = response.find("\r\n\r\n") + 4;
        if (!c.Write(response.substr(0, bodyAt))) return;
        for (std::size_t i = bodyAt; i < response.size(); ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(ms));
          if (!c.Write(response.substr(i, 1))) return;
        }
        if (close) return;
        continue;
      }
      if (!c.Write(response) || close) return;
    }
  }

  void ServeH2(SSL* ssl, int fd) {
    // "down" still completes the TLS handshake and then closes without an h2 byte. The other modes
    // go through the pipe, and LogService acts on "refuse" and "stall".
    if (o_.logServer == "down") {
      rec_->Write({{"kind", "grpc-closed"}, {"reason", "log server down"}});
      return;
    }
    pipeH2(ssl, fd, grpcPort_);
  }

 private:
  // Builds the answer and records the exchange.
  std::string handle(const Request& req, const ClientCert& cert, std::string* action) {
    // Normalized in the same way as the names in hosts_, so the comparisons below do not depend on
    // case or port.
    std::string host = lower(stripPort(req.Header("host").value_or("")));
    std::string path = req.target, query;
    bool hasQuery = false;
    if (auto q = path.find('?'); q != std::string::npos) {
      query = path.substr(q + 1);
      path.resize(q);
      // Tells "/x?" from "/x", which both have an empty query.
      hasQuery = true;
    }

    json record = {{"method", req.method}, {"host", host}, {"path", path}, {"target", req.target}};
    record["query"] = query;
    record["has_query"] = hasQuery;
    record["params"] = decodeQuery(query);
    json headers = json::object();
    for (const auto& [k, v] : req.headers) {
      std::string key = lower(k);
      // Repeated headers are joined with ", " in the order received, the form that HTTP gives to
      // list headers.
      headers[key] = headers.contains(key) ? headers[key].get<std::string>() + ", " + v : v;
    }
    record["headers"] = headers;
    record["body"] = req.body;
    record["client_cert"] = cert.presented;
    record["client_cert_verified"] = cert.verified;
    record["client_cert_cn"] = cert.cn;

    // The answer when no route matches; "unknown" and "api-unknown" have no entry in o_.answers
    // and keep it.
    Answer answer{404, "not found\n", "text/plain"};
    std::string kind = "unknown";
    std::string wantMethod;

    auto underAPI = [&](const HostPath& api, const char* name) -> bool {
      // The added "/" makes the match end at a path segment: a base of "/v1" matches "/v1/servers"
      // but not "/v10/servers". Nothing is changed before this test, so after a false result the
      // next API can be tried.
      if (host != api.host || path.rfind(api.path + "/", 0) != 0) return false;
      std::string rest = path.substr(api.path.size());
      record["api"] = name;
      static const std::string verifyPrefix = "/servers/install-script/verify/certname/";
      static const std::string failurePrefix = "/servers/install-script-failure/certname/";
      if (rest.rfind(verifyPrefix, 0) == 0) {
        kind = "verify";
        wantMethod = "GET";
        record["certname"] = percentDecode(rest.substr(verifyPrefix.size()), false);
      } else if (rest.rfind(failurePrefix, 0) == 0) {
        kind = "failure";
        wantMethod = "PUT";
        record["certname"] = percentDecode(rest.substr(failurePrefix.size()), false);
      } else if (rest == "/servers/puppet_last_run_report") {
        kind = "report";
        wantMethod = "PUT";
      } else {
        kind = "api-unknown";
      }
      // True also for an unknown path below the API, so that it is recorded as "api-unknown" and
      // not tried against the other hosts.
      return true;
    };

    // The production API is tried first, so a request that fits both bases counts as production.
    if (underAPI(hosts_.api, "production") || underAPI(hosts_.beta, "beta")) {
      // routed above
    } else if (host == hosts_.repository.host && path.rfind(hosts_.repository.path + "/openvox/", 0) == 0) {
      kind = "repository";
      wantMethod = "GET";
    } else if (host == hosts_.repository.host &&
               std::any_of(o_.mirrors.begin(), o_.mirrors.end(), [&](const std::string& m) {
                 return path.rfind(m + "/openvox/", 0) == 0;
               })) {
      kind = "repository";
      wantMethod = "GET";
      record["mirror"] = true;
    } else if (hosts_.puppet.count(host) != 0 && path == "/status/v1/services") {
      kind = "status";
      wantMethod = "GET";
    } else if (hosts_.puppet.count(host) != 0 && path == "/puppet-ca/v1/certificate/ca") {
      kind = "puppet-ca";
      wantMethod = "GET";
    } else if (hosts_.puppet.count(host) != 0 && path.rfind("/puppet-ca/v1/", 0) == 0) {
      // The branch above has already taken certificate/ca, so the CA certificate comes from the
      // "puppet-ca" answer and not from --ca-dir. This kind has no configured answer, which is why
      // file lookup and method check are done here.
      kind = "ca-read";
      std::string rel = path.substr(std::string("/puppet-ca/v1/").size());
      answer = {404, "Not Found: Could not find " + rel + "\n", "text/plain"};
      // A path containing ".." keeps the 404 and no file is opened for it. The path is used as
      // received, without percent-decoding.
      if (!o_.caDir.empty() && rel.find("..") == std::string::npos) {
        std::ifstream in(o_.caDir + "/" + rel, std::ios::binary);
        if (in) answer = {200, std::string(std::istreambuf_iterator<char>(in), {}), "text/plain"};
      }
      if (req.method != "GET") answer = {405, "method not allowed\n", "text/plain"};
    }

    // Later steps overrule earlier ones: the configured answer, then 405 for a wrong method, then
    // 401 for a report without a verified certificate, and last a sequence step. So an unverified
    // report with the wrong method gets 401, not 405.
    if (o_.answers.count(kind) != 0) {
      answer = o_.answers.at(kind);
      // The made-up package body applies just to a 200 without a body of its own; a scenario that
      // sets another status or a body gets exactly what it set.
      if (kind == "repository" && answer.status == 200 && answer.body.empty())
        answer.body = "fake openvox-agent package from " + path + "\n";
      if (req.method != wantMethod) answer = {405, "method not allowed\n", "text/plain"};
      if (kind == "report" && !cert.verified) {
        answer = {401,
                  R"({"status":401,"success":false,"data":"","message":"unauthorized","resolution":"present the agent certificate","error_text":"client certificate required"})",
                  "application/json"};
      }
    }
    std::string location;
    if (auto seq = o_.sequences.find(kind); seq != o_.sequences.end() && !seq->second.empty()) {
      std::size_t n;
      {
        // Taking a number and counting up happen together, so simultaneous requests get different
        // steps. The count runs per kind across all connections, not per client, and just for
        // kinds that have a sequence.
        std::lock_guard lock(mu_);
        n = seen_[kind]++;
      }
      // With the steps "503,200" the first request has n = 0 and gets 503, the second has n = 1
      // and gets 200, and a sixth is held at min(5, 1) = 1 and gets 200 again.
      const std::string& step = seq->second[std::min(n, seq->second.size() - 1)];
      record["action"] = step;
      if (step.rfind("redirect:", 0) == 0) {
        answer = {301, "moved\n", "text/plain"};
        location = step.substr(9);
      } else if (step == "stall" || step.rfind("trickle:", 0) == 0) {
        *action = step;
      } else {
        // A numeric step replaces the status. Below 300 the body stays as it was; from 300 up it
        // becomes a JSON error text with the same number.
        answer.status = std::stoi(step);
        if (answer.status >= 300) answer.body = "{\"status\":" + step + ",\"success\":false,\"data\":\"\",\"message\":\"busy\",\"resolution\":\"\",\"error_text\":\"\"}";
      }
    }
    record["kind"] = kind;
    record["status"] = answer.status;
    rec_->Write(record);

    std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " " + reason(answer.status) + "\r\n";
    if (!location.empty()) out += "Location: " + location + "\r\n";
    // These two statuses have no body by definition, so the head ends here without type or length.
    if (answer.status == 204 || answer.status == 304) return out + "\r\n";
    out += "Content-Type: " + answer.contentType + "\r\n";
    // The exact length is what lets the client find the end of the body on a connection that stays
    // open.
    out += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n\r\n";
    return out + answer.body;
  }

  Options o_;
  Hosts hosts_;
  Recorder* rec_;
  int grpcPort_;
  std::mutex mu_;
  std::map<std::string, std::size_t> seen_;  // requests per kind so far
};

// ---------------------------------------------------------------- TLS

int selectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void*) {
  // The offer is a list of names, each with a length byte in front. For 2 "h2" 8 "http/1.1" the
  // loop remembers h2 at i = 0, moves to i = 3 and picks http/1.1 there, so the client's order of
  // preference does not matter.
  const unsigned char* h2 = nullptr;
  for (unsigned int i = 0; i < inlen;) {
    unsigned int len = in[i];
    const unsigned char* proto = in + i + 1;
    // A length that would run past the end of the list stops the scan before the name is compared.
    if (i + 1 + len > inlen) break;
    if (len == 8 && std::memcmp(proto, "http/1.1", 8) == 0) {
      *out = proto;
      *outlen = static_cast<unsigned char>(len);
      return SSL_TLSEXT_ERR_OK;
    }
    if (len == 2 && std::memcmp(proto, "h2", 2) == 0) h2 = proto;
    i += 1 + len;
  }
  if (h2 != nullptr) {
    *out = h2;
    *outlen = 2;
    return SSL_TLSEXT_ERR_OK;
  }
  // The handshake goes on without a chosen protocol, and serveConnection then treats the
  // connection as HTTP/1.1.
  return SSL_TLSEXT_ERR_NOACK;
}

std::string sslErrors() {
  std::string out;
  // ERR_get_error removes what it returns, so this empties the calling thread's error queue,
  // oldest entry first, and a second call finds nothing.
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

SSL_CTX* makeContext(const Options& o) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) throw std::runtime_error("SSL_CTX_new: " + sslErrors());
  if (SSL_CTX_use_certificate_chain_file(ctx, o.certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, o.keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1)
    throw std::runtime_error("server certificate or key: " + sslErrors());
  if (!o.agentCAFile.empty()) {
    if (SSL_CTX_load_verify_locations(ctx, o.agentCAFile.c_str(), nullptr) != 1)
      throw std::runtime_error("agent CA: " + sslErrors());
    // Loading the CA above lets OpenSSL check certificates; this list of names is sent to clients
    // so that they can pick a fitting one. The context takes ownership of names, so it is not
    // freed here.
    if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(o.agentCAFile.c_str())) SSL_CTX_set_client_CA_list(ctx, names);
  }
  // Ask every client for a certificate, require none: the handshake always
  // completes and the report endpoint judges what was presented.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
  // OpenSSL needs a session id context when client certificates are requested and sessions can be
  // resumed; without one, resumption attempts fail. The - 1 leaves out the terminating zero.
  static const unsigned char sid[] = "fenwarde-e2e-peers";
  SSL_CTX_set_session_id_context(ctx, sid, sizeof sid - 1);
  SSL_CTX_set_alpn_select_cb(ctx, selectALPN, nullptr);
  // Non-application records must not block a read that poll() announced.
  SSL_CTX_clear_mode(ctx, SSL_MODE_AUTO_RETRY);
  return ctx;
}

// Runs on a thread of its own and owns fd and the SSL object; the context, peers and recorder are
// shared with other threads. The handshake happens here and not in the accept loop, so a slow
// client does not hold up the others.
void serveConnection(SSL_CTX* ctx, int fd, Peers* peers, Recorder* rec) {
  rec->Opened();
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) != 1) {
    rec->Write({{"kind", "tls-error"}, {"error", sslErrors()}});
  } else {
    const unsigned char* proto = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(ssl, &proto, &len);
    std::string alpn(reinterpret_cast<const char*>(proto), len);
    // Just a negotiated "h2" goes to the log server; "http/1.1" and no ALPN at all are both served
    // as HTTP/1.1.
    if (alpn == "h2") {
      peers->ServeH2(ssl, fd);
    } else {
      peers->ServeHTTP(ssl, fd, clientCert(ssl));
    }
    SSL_shutdown(ssl);
  }
  // SSL_set_fd leaves the descriptor with the caller, so freeing the SSL object does not close it
  // and the close below is needed.
  SSL_free(ssl);
  ::close(fd);
  rec->Closed();
}

// Port 0 lets the kernel choose, so the real port is read back from the socket into boundPort.
// Each failure throws, and main turns that into exit status 1.
int listenOn(const std::string& address, int port, int* boundPort) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) throw std::runtime_error("bad listen address " + address);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0)
    throw std::runtime_error("listen on " + address + ":" + std::to_string(port) + ": " + std::strerror(errno));
  socklen_t alen = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &alen);
  *boundPort = ntohs(a.sin_port);
  return fd;
}

void writeReady(const std::string& path, int port) {
  std::string tmp = path + ".tmp";
  {
    // The inner block closes the stream, and so writes it out, before the rename. Whoever waits
    // for the final name then finds the complete port number and not a half-written file.
    std::ofstream f(tmp);
    f << port << "\n";
  }
  std::filesystem::rename(tmp, path);
}

// "KIND=VALUE" with KIND one of kKinds.
std::pair<std::string, std::string> kindValue(const std::string& arg) {
  // Splits at the first "=", so the value may contain more of them, as a URL or a JSON text can.
  auto eq = arg.find('=');
  std::string kind = arg.substr(0, eq);
  if (eq == std::string::npos || std::find(kKinds.begin(), kKinds.end(), kind) == kKinds.end())
    throw CLI::ValidationError("expected KIND=VALUE with KIND one of verify, failure, report, repository, status, puppet-ca: " + arg);
  return {kind, arg.substr(eq + 1)};
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  Options o;
  // The defaults go in before the options are applied, so an option changes one field of an answer
  // and leaves the others.
  o.answers = defaultAnswers();
  std::vector<std::string> statuses, bodies, bodyFiles, contentTypes, sequences;
  bool printHosts = false, printSettings = false;

  CLI::App app{"Local peers of the end-to-end sandbox: management API, log server, package repository, Puppet server status"};
  app.add_option("--listen", o.listen, "IPv4 address to listen on")->capture_default_str();
  app.add_option("--port", o.port, "TLS port (0: any free port, written to the ready file)")->capture_default_str();
  app.add_option("--cert", o.certFile, "server certificate chain (PEM)");
  app.add_option("--key", o.keyFile, "server private key (PEM)");
  app.add_option("--agent-ca", o.agentCAFile, "CA (PEM) that issues the agent certificates");
  app.add_option("--record", o.recordFile, "JSON-lines file that receives every exchange");
  app.add_option("--ready", o.readyFile, "file written (with the port) once listening");
  app.add_option("--puppet-host", o.puppetHosts, "another Puppet server host name (repeatable)");
  app.add_option("--log-server", o.logServer,
                 "up | down (h2 connections closed at once) | refuse (PERMISSION_DENIED) | stall (calls never read)")
      ->check(CLI::IsMember({"up", "down", "refuse", "stall"}))
      ->capture_default_str();
  app.add_option("--status", statuses, "KIND=CODE: the status an endpoint answers (repeatable)");
  app.add_option("--body", bodies, "KIND=TEXT: the body an endpoint answers (repeatable)");
  app.add_option("--body-file", bodyFiles, "KIND=PATH: the body an endpoint answers, from a file (repeatable)");
  app.add_option("--content-type", contentTypes, "KIND=TYPE: the content type of an endpoint's answer (repeatable)");
  app.add_option("--mirror", o.mirrors, "PATH: a prefix on the repository host that serves the repository too");
  app.add_option("--ca-dir", o.caDir,
                 "DIR: the Puppet CA's reads certificate/NAME, certificate_request/NAME and "
                 "certificate_revocation_list/ca answered from DIR/<that path> (404 for a missing file)");
  app.add_option("--sequence", sequences,
                 "KIND=STEP,STEP...: what the 1st, 2nd... request of KIND gets (the last repeats): a status, stall "
                 "(never answered), trickle:MS (the body a byte every MS ms), redirect:URL (301)");
  app.add_flag("--print-hosts", printHosts, "print every host name the peers answer for, one a line, and exit");
  app.add_flag("--print-settings", printSettings, "print the build's operator settings as shell assignments and exit");
  CLI11_PARSE(app, argc, argv);

  try {
    for (const auto& s : statuses) {
      auto [kind, v] = kindValue(s);
      o.answers[kind].status = std::stoi(v);
    }
    for (const auto& s : bodies) {
      auto [kind, v] = kindValue(s);
      o.answers[kind].body = v;
    }
    // Runs after --body, so when both name the same kind the file wins.
    for (const auto& s : bodyFiles) {
      auto [kind, v] = kindValue(s);
      std::ifstream f(v, std::ios::binary);
      if (!f) throw std::runtime_error("cannot read " + v);
      o.answers[kind].body.assign(std::istreambuf_iterator<char>(f), {});
    }
    for (const auto& s : contentTypes) {
      auto [kind, v] = kindValue(s);
      o.answers[kind].contentType = v;
    }
    for (const auto& s : sequences) {
      auto [kind, v] = kindValue(s);
      auto& steps = o.sequences[kind];
      // For "503,200" the first comma is at 3, giving "503" and at = 4; then none is found, comma
      // becomes 7, "200" is added and at = 8 ends the loop. A second --sequence for the same kind
      // appends to its steps.
      for (std::size_t at = 0; at <= v.size();) {
        auto comma = v.find(',', at);
        if (comma == std::string::npos) comma = v.size();
        steps.push_back(v.substr(at, comma - at));
        at = comma + 1;
      }
    }

    // Both print options return before the check for --cert, --key and --record, so they work
    // without them and open no record file or port.
    if (printSettings) {
      const Hosts h = makeHosts(o);
      auto quote = [](std::string_view v) {
        std::string out = "'";
        // Inside single quotes the shell has no escape, so a quote closes the string, adds an
        // escaped quote and opens it again: it's becomes 'it'\''s'.
        for (char c : v) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return out + "'";
      };
      namespace st = fenwarde::settings;
      std::cout << "E2E_API_URL=" << quote(st::kAPIURL) << "\n"
                << "E2E_BETA_API_URL=" << quote(st::kBetaAPIURL) << "\n"
                << "E2E_REPOSITORY_URL=" << quote(st::kRepositoryURL) << "\n"
                << "E2E_DEFAULT_PUPPET_SERVER=" << quote(st::kDefaultPuppetServer) << "\n"
                << "E2E_PORTAL_HOST=" << quote(st::kPortalHost) << "\n"
                << "E2E_SUPPORT_EMAIL=" << quote(st::kSupportEmail) << "\n"
                << "E2E_API_HOST=" << quote(h.api.host) << "\n"
                << "E2E_BETA_API_HOST=" << quote(h.beta.host) << "\n"
                << "E2E_REPOSITORY_HOST=" << quote(h.repository.host) << "\n";
      return 0;
    }
    if (printHosts) {
      for (const auto& h : makeHosts(o).All()) std::cout << h << "\n";
      return 0;
    }
    if (o.certFile.empty() || o.keyFile.empty() || o.recordFile.empty())
      throw std::runtime_error("--cert, --key and --record are required");

    Recorder rec(o.recordFile);

    // SIGTERM and SIGINT are taken by one thread (blocked here, before any
    // thread starts, so that every thread inherits the mask).
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    // Declared after the recorder it writes to and before the server that calls it, so destruction
    // runs in the reverse, needed order.
    LogService service(&rec, o.logServer);
    grpc::ServerBuilder builder;
    int grpcPort = 0;
    // Plaintext on a loopback port that the kernel picks. grpcPort is filled in by BuildAndStart
    // and passed to Peers, whose h2 pipe connects to it.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &grpcPort);
    builder.RegisterService(&service);
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    if (!server || grpcPort == 0) throw std::runtime_error("the gRPC log server did not start");

    SSL_CTX* ctx = makeContext(o);
    int port = 0;
    int lfd = listenOn(o.listen, o.port, &port);
    Peers peers(o, &rec, grpcPort);
    // On a stop signal, let the log server finish its calls first: a call
    // that the client abandoned is recorded once the server sees it
    // cancelled, which may come just after the client has exited.
    std::thread([&server, stopSignals] {
      int sig = 0;
      // sigwait takes a signal that is pending and blocked, which is why the mask above has to be
      // set first.
      sigwait(&stopSignals, &sig);
      server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
      // Ends the process without running destructors, since the accept loop and detached
      // connection threads may still be using main's objects. No record is lost by this, as Write
      // flushes every line.
      std::_Exit(0);
    }).detach();
    // Written after listen has succeeded, so a test that waits for the file can connect at once,
    // and with --port 0 it learns the real port from it.
    if (!o.readyFile.empty()) writeReady(o.readyFile, port);
    std::cerr << "peers listening on " << o.listen << ":" << port << " (log server on 127.0.0.1:" << grpcPort << ")\n";

    for (;;) {
      int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // An interrupted call or a client that left before being accepted does not end the server;
        // other errors do, through the handler below.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        throw std::runtime_error(std::string("accept: ") + std::strerror(errno));
      }
      // Small answers go out at once instead of waiting for the client's
      // delayed acknowledgement.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // The threads are detached and use main's locals by address. That holds while the loop runs,
      // as it has no normal exit and a stop signal ends the whole process.
      std::thread(serveConnection, ctx, fd, &peers, &rec).detach();
    }
  } catch (const std::exception& e) {
    std::cerr << "peers: " << e.what() << "\n";
    return 1;
  }
}
