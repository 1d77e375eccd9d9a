// Local HTTPS peers for tests: a cpp-httplib server on 127.0.0.1 with a
// certificate from a test CA, recording every request it sees, optionally
// asking for (or requiring) a client certificate; and a TCP listener that
// accepts connections and never answers.
#pragma once

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/core/env.h"
#include "tests/support/support.h"

namespace fenwarde::testing {

// A test CA written to a temporary directory (point SSL_CERT_FILE at
// caFile), and client certificates signed by it.
class TestPKI {
 public:
  TestPKI();
  const KeyPair& ca() const { return ca_; }
  const std::filesystem::path& caFile() const { return caFile_; }
  const TempDir& dir() const { return dir_; }

  struct Files {
    std::filesystem::path cert;
    std::filesystem::path key;
  };
  // A client certificate for `commonName` signed by the CA, written as
  // <name>.pem and <name>.key.pem.
  Files WriteClientCert(const std::string& name, const std::string& commonName);

 private:
  TempDir dir_;
  KeyPair ca_;
  std::filesystem::path caFile_;
};

// While it lives, the process trusts only `pki`'s CA and takes no proxy
// from the host's environment.
class TrustOnly {
 public:
  explicit TrustOnly(const TestPKI& pki) : certFile_("SSL_CERT_FILE", pki.caFile().string()) {}

 private:
  env::Scoped certFile_;
  env::Scoped certDir_{"SSL_CERT_DIR", std::nullopt};
  env::Scoped p1_{"HTTPS_PROXY", std::nullopt}, p2_{"https_proxy", std::nullopt}, p3_{"HTTP_PROXY", std::nullopt},
      p4_{"http_proxy", std::nullopt}, p5_{"ALL_PROXY", std::nullopt}, p6_{"all_proxy", std::nullopt},
      p7_{"NO_PROXY", std::nullopt}, p8_{"no_proxy", std::nullopt};
};

enum class ClientCertMode {
  None,      // the server does not ask for one
  Optional,  // asks; a presented certificate must chain to the CA
  Required,  // asks and refuses the handshake without one
};

struct SeenRequest {
  std::string method;
  std::string path;    // decoded by the server
  std::string target;  // as sent: path and raw query
  std::string body;
  std::string version;  // "HTTP/1.1", "HTTP/2"...
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::pair<std::string, std::string>> params;  // decoded query
  bool clientCert = false;   // a verified client certificate was presented
  std::string clientCertCN;  // its subject common name

  bool HasHeader(std::string_view name) const;
  std::string Header(std::string_view name) const;  // "" when absent
  std::string RawQuery() const;                      // target after '?', or ""
};

class HttpsServer {
 public:
  using Handler = std::function<void(const SeenRequest&, httplib::Response&)>;

  // Listens on 127.0.0.1 (random port) with a certificate for localhost and
  // 127.0.0.1 signed by `pki`'s CA. Answers 200 with an empty body until a
  // handler is set.
  explicit HttpsServer(const TestPKI& pki, ClientCertMode mode = ClientCertMode::None);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  int port() const { return port_; }
  // "https://localhost:<port>" followed by `path`.
  std::string URL(std::string_view path = "") const;

  // Replaces the handler of every method and path (any thread, any time).
  void SetHandler(Handler h);
  // Shorthand: every request gets this status and body.
  void Reply(int status, std::string body, std::string contentType = "application/json");

  // The requests seen so far, in order.
  std::vector<SeenRequest> Requests() const;
  // TLS handshakes begun (connections accepted), answered or not.
  int Connections() const { return connections_.load(); }

 private:
  void serve(const httplib::Request& req, httplib::Response& res);

  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  Handler handler_;
  std::vector<SeenRequest> seen_;
  std::atomic<int> connections_{0};
};

// Accepts TCP connections on 127.0.0.1 and never reads or writes: a peer
// that hangs every client until the client gives up.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  int port() const { return port_; }
  std::string URL(std::string_view path = "") const;

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<int> accepted_;
};

// An HTTP proxy on 127.0.0.1 that tunnels CONNECT requests: it records
// each request line ("CONNECT host:443 HTTP/1.1") and its Proxy-
// Authorization header, and connects the tunnel to the named port on
// 127.0.0.1 whatever the host name. Anything but CONNECT gets 405.
class ConnectProxy {
 public:
  ConnectProxy();
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;
  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string URL() const;
  // The request lines seen so far, in order.
  std::vector<std::string> Requests() const;
  // The Proxy-Authorization values seen ("" for a request without one).
  std::vector<std::string> Authorizations() const;

 private:
  void serve(int client);

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<std::string> authorizations_;
  std::vector<int> sockets_;
  std::vector<std::thread> tunnels_;
  bool stopping_ = false;
};

}  // namespace fenwarde::testing
