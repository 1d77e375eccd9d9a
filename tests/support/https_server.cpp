/*
 * Runs small loopback servers inside the test process: an HTTPS server that records requests and
 * answers through a replaceable handler, a listener that accepts connections and stays mute, and a
 * CONNECT proxy that tunnels to local ports. Each binds a port chosen by the kernel in its
 * constructor, so the port is known and bind errors are thrown before its thread starts. Its
 * destructor ends that thread before the sockets or members it uses go away. What server threads
 * share with the test is guarded by a mutex, and the getters for recorded requests return copies.
 */
#include "tests/support/https_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <chrono>
#include <stdexcept>

namespace fenwarde::testing {
namespace {

// Header names compare without regard to case, so "Content-Type" matches "content-type". The casts
// matter because tolower is undefined for negative char values.
bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The caller owns the result and must free it; PEM that does not parse gives null. The BIO reads
// straight from the string without copying it, so it must not outlive this call.
X509* parseCert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return c;
}

EVP_PKEY* parseKey(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return k;
}

// OpenSSL calls this for many handshake events, and only the start is counted. A handshake that
// fails later is therefore included. The counter is atomic because connections are served on
// several threads.
void onInfo(const SSL* ssl, int where, int) {
  if ((where & SSL_CB_HANDSHAKE_START) == 0) return;
  auto* counter = static_cast<std::atomic<int>*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  if (counter != nullptr) counter->fetch_add(1);
}

}  // namespace

TestPKI::TestPKI() : ca_(MakeCA("fenwarde test CA")) { caFile_ = dir_.Write("ca.pem", ca_.certPem); }

// Signs with the same CA that HttpsServer trusts when it asks for client certificates. The name
// "a" yields "a.pem" and "a.key.pem"; "ca" would land on the CA's own file.
TestPKI::Files TestPKI::WriteClientCert(const std::string& name, const std::string& commonName) {
  CertOptions o;
  o.commonNames = {commonName};
  KeyPair kp = MakeCert(o, &ca_);
  return {dir_.Write(name + ".pem", kp.certPem), dir_.Write(name + ".key.pem", kp.keyPem)};
}

// Tells an absent header from an empty one, which Header cannot, as it returns an empty string for
// both.
bool SeenRequest::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (sameName(k, name)) return true;
  }
  return false;
}

std::string SeenRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (sameName(k, name)) return v;
  }
  return "";
}

// Cuts at the first question mark and decodes nothing: "/a?x=1?y" gives "x=1?y".
std::string SeenRequest::RawQuery() const {
  auto q = target.find('?');
  return q == std::string::npos ? "" : target.substr(q + 1);
}

HttpsServer::HttpsServer(const TestPKI& pki, ClientCertMode mode) {
  KeyPair serverCert = MakeServerCert(pki.ca());
  std::string caPem = pki.ca().certPem;
  // SSLServer runs this callback while it is being constructed. Returning false leaves the server
  // invalid, which the check below turns into an exception.
  server_ = std::make_unique<httplib::SSLServer>([this, serverCert, caPem, mode](SSL_CTX& ctx) {
    X509* cert = parseCert(serverCert.certPem);
    EVP_PKEY* key = parseKey(serverCert.keyPem);
    bool ok = cert != nullptr && key != nullptr && SSL_CTX_use_certificate(&ctx, cert) == 1 &&
              SSL_CTX_use_PrivateKey(&ctx, key) == 1;
    // The context took its own references above, so these are released whether or not the setup
    // worked. Both functions accept null.
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!ok) return false;
    SSL_CTX_set_app_data(&ctx, &connections_);
    SSL_CTX_set_info_callback(&ctx, onInfo);
    if (mode != ClientCertMode::None) {
      X509* caCert = parseCert(caPem);
      if (caCert == nullptr) return false;
      X509_STORE_add_cert(SSL_CTX_get_cert_store(&ctx), caCert);
      STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
      // The name belongs to caCert, which is freed below, so the list needs a duplicate. The
      // context then takes over the list itself, which is why it is not freed here.
      sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(caCert)));
      SSL_CTX_set_client_CA_list(&ctx, names);
      X509_free(caCert);
      // Without the extra flag a client may come with no certificate, but one that is presented
      // and fails verification still breaks the handshake.
      int flags = SSL_VERIFY_PEER | (mode == ClientCertMode::Required ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0);
      SSL_CTX_set_verify(&ctx, flags, nullptr);
      // Needed for resumed sessions once client certificates are asked for.
      static const unsigned char kSessionContext[] = "fenwarde-test";
      SSL_CTX_set_session_id_context(&ctx, kSessionContext, sizeof kSessionContext - 1);
    }
    return true;
  });
  if (!server_->is_valid()) throw std::runtime_error("https test server: bad TLS setup");
  // One request per connection, so that stopping never waits for an idle
  // keep-alive connection of a pooling client.
  server_->set_keep_alive_max_count(1);
  auto record = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
  server_->Get(".*", record);
  server_->Put(".*", record);
  server_->Post(".*", record);
  server_->Delete(".*", record);
  server_->Patch(".*", record);
  server_->Options(".*", record);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("https test server: cannot bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Waits up to about two seconds for the listener, so that requests, and the stop() in the
  // destructor, meet a running server.
  for (int i = 0; i < 2000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HttpsServer::~HttpsServer() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string HttpsServer::URL(std::string_view path) const {
  return "https://localhost:" + std::to_string(port_) + std::string(path);
}

// Takes effect from the next request on; one already being served goes on with the copy it took.
void HttpsServer::SetHandler(Handler h) {
  std::lock_guard<std::mutex> lock(mu_);
  handler_ = std::move(h);
}

// The status and body are stored in the handler, so the same answer repeats until another handler
// is set. An empty body sets no content type either.
void HttpsServer::Reply(int status, std::string body, std::string contentType) {
  SetHandler([status, body = std::move(body), contentType = std::move(contentType)](const SeenRequest&,
                                                                                     httplib::Response& res) {
    res.status = status;
    if (!body.empty()) res.set_content(body, contentType.c_str());
  });
}

std::vector<SeenRequest> HttpsServer::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return seen_;
}

// Records the request before the handler runs, so a client that has its response will find the
// request in Requests().
void HttpsServer::serve(const httplib::Request& req, httplib::Response& res) {
  SeenRequest s;
  s.method = req.method;
  s.path = req.path;
  s.target = req.target;
  s.body = req.body;
  s.version = req.version;
  for (const auto& [k, v] : req.headers) s.headers.emplace_back(k, v);
  for (const auto& [k, v] : req.params) s.params.emplace_back(k, v);
  if (req.ssl != nullptr) {
    X509* peer = SSL_get1_peer_certificate(req.ssl);
    if (peer != nullptr) {
      // Checked only when a certificate is present, because OpenSSL also reports X509_V_OK when
      // the peer sent none.
      s.clientCert = SSL_get_verify_result(req.ssl) == X509_V_OK;
      // Zeroed first, so a subject without a common name leaves an empty string. Longer names are
      // cut at 255 characters.
      char cn[256] = {0};
      X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
      s.clientCertCN = cn;
      X509_free(peer);
    }
  }
  // The handler is copied under the lock and called outside it. It can then block, or call
  // SetHandler and Requests, without a deadlock.
  Handler h;
  {
    std::lock_guard<std::mutex> lock(mu_);
    seen_.push_back(s);
    h = handler_;
  }
  res.status = 200;
  if (h) h(s, res);
}

// Connecting succeeds but no byte ever comes back, which lets a test reach a client's timeout.
// Accepted sockets are kept open, since closing them would show the client an end of stream
// instead.
SilentServer::SilentServer() {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) throw std::runtime_error("silent server: socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) {
    ::close(fd_);
    throw std::runtime_error("silent server: bind");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::lock_guard<std::mutex> lock(mu_);
      accepted_.push_back(c);
    }
  });
}

// The shutdown wakes the blocked accept, whose error ends the loop. Closing comes after the join
// so that the descriptor number cannot be reused while the thread still has it. With the thread
// gone, accepted_ needs no lock.
SilentServer::~SilentServer() {
  ::shutdown(fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
  for (int c : accepted_) ::close(c);
}

std::string SilentServer::URL(std::string_view path) const {
  return "https://localhost:" + std::to_string(port_) + std::string(path);
}

ConnectProxy::ConnectProxy() {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) throw std::runtime_error("connect proxy: socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) {
    ::close(fd_);
    throw std::runtime_error("connect proxy: bind");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      // Socket and tunnel thread are added under one lock, so the destructor finds both or
      // neither.
      std::lock_guard<std::mutex> lock(mu_);
      sockets_.push_back(c);
      tunnels_.emplace_back([this, c] { serve(c); });
    }
  });
}

ConnectProxy::~ConnectProxy() {
  ::shutdown(fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
  // The threads are moved out and joined without the lock, because serve() takes the same mutex
  // and would otherwise deadlock with the join. Sockets are shut down first to wake blocked reads
  // and polls, and closed once no tunnel can use them.
  std::vector<std::thread> tunnels;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    for (int s : sockets_) ::shutdown(s, SHUT_RDWR);
    tunnels.swap(tunnels_);
  }
  for (auto& t : tunnels) t.join();
  for (int s : sockets_) ::close(s);
}

std::string ConnectProxy::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> ConnectProxy::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

// Entry i belongs to entry i of Requests(), as both are added under one lock. A request without
// the header has an empty string here.
std::vector<std::string> ConnectProxy::Authorizations() const {
  std::lock_guard<std::mutex> lock(mu_);
  return authorizations_;
}

void ConnectProxy::serve(int client) {
  // The request's head, byte by byte: nothing of the tunnel is read here.
  std::string head;
  char ch;
  while (head.size() < 8192 && !head.ends_with("\r\n\r\n")) {
    if (::read(client, &ch, 1) != 1) return;
    head += ch;
  }
  std::string line = head.substr(0, head.find("\r\n"));
  std::string authorization;
  std::string lower = head;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (auto at = lower.find("\r\nproxy-authorization:"); at != std::string::npos) {
    // 22 is the length of the search text: two for the line break, 19 for the name and one for the
    // colon. Lowercasing keeps the length, so the offset also fits head, from which the value is
    // taken with its case intact.
    auto start = at + 22;
    authorization = head.substr(start, head.find("\r\n", start) - start);
    while (!authorization.empty() && authorization.front() == ' ') authorization.erase(0, 1);
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(line);
    authorizations_.push_back(authorization);
  }
  auto reply = [&](std::string_view text) { (void)!::write(client, text.data(), text.size()); };
  if (!line.starts_with("CONNECT ")) {
    reply("HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  // "CONNECT a.test:443 HTTP/1.1" gives "a.test:443", since the method and its space take eight
  // characters. The port follows the last colon, so "[::1]:443" works too.
  std::string target = line.substr(8, line.find(' ', 8) - 8);
  int port = std::atoi(target.substr(target.rfind(':') + 1).c_str());
  int upstream = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The host in the request is ignored: any name leads to loopback at the requested port, so tests
  // can use made-up host names.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (upstream < 0 || ::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (upstream >= 0) ::close(upstream);
    reply("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The destructor has already gone through sockets_, so a socket added now would not be shut
    // down and joining this thread could hang.
    if (stopping_) {
      ::close(upstream);
      return;
    }
    sockets_.push_back(upstream);
  }
  reply("HTTP/1.1 200 Connection established\r\n\r\n");
  pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
  char buf[16384];
  for (;;) {
    if (::poll(fds, 2, -1) < 0) return;
    for (int i = 0; i < 2; ++i) {
      // Any event counts, not just readable data: a hang-up or error also leads to the read, whose
      // result then ends the tunnel.
      if (fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::shutdown(fds[1 - i].fd, SHUT_RDWR);
        return;
      }
      if (::write(fds[1 - i].fd, buf, static_cast<size_t>(n)) != n) return;
    }
  }
}

}  // namespace fenwarde::testing
