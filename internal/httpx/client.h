// The program's HTTP layer on libcurl: one request function whose options
// cover the plain client, the certificate transport, downloads streamed to a
// sink and the verification-free probe. Every request is one blocking attempt
// on the calling thread; any thread may call.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/error.h"
#include "internal/httpx/keypair.h"
#include "internal/httpx/response.h"

namespace fenwarde::httpx {

// Answer bodies read into memory are bounded; real answers are far smaller.
inline constexpr std::size_t kMaxBodyBytes = 4 * 1024 * 1024;

enum class ProxyPolicy {
  // https_proxy/HTTPS_PROXY, all_proxy/ALL_PROXY, no_proxy/NO_PROXY, as
  // libcurl reads them (see proxy.h)
  FromEnvironment,
  None,      // never a proxy, whatever the environment says
  Explicit,  // Request::proxyURL, whatever the environment says (no_proxy included)
};

// Receives the body piece by piece; an error stops the transfer and becomes
// the request's error.
using BodySink = std::function<Error(std::string_view chunk)>;

struct Request {
  std::string method = "GET";
  std::string url;
  // How error texts name the URL; empty means `url`. Whichever it is, error
  // texts show it without user information, query and fragment
  // (text::RedactURL).
  std::string urlInErrors;
  // Sent with its length when present. PUT and POST without a body send an
  // empty one (Content-Length: 0).
  std::optional<std::string> body;
  std::vector<std::pair<std::string, std::string>> headers;

  std::optional<ClientCertificate> clientCert;
  ProxyPolicy proxy = ProxyPolicy::FromEnvironment;
  // The proxy of ProxyPolicy::Explicit ("http://HOST:PORT").
  std::string proxyURL;
  // Only https, for the request and for every redirect: a URL of another
  // scheme is refused before anything is sent. On by default; only the
  // Puppet server probe (which reads a status, sends nothing and verifies
  // nothing) takes the server setting's own scheme.
  bool httpsOnly = true;
  bool verifyServer = true;  // against truststore::Find(), or trustedCAPem
  // When set (and verifyServer), the server is verified against these PEM
  // certificates only, not the system's trust store.
  std::optional<std::string> trustedCAPem;
  bool http11Only = false;   // otherwise HTTP/2 may be negotiated over TLS
  // true: use the process-wide connection pool; false: a fresh connection,
  // closed after the call.
  bool sharedPool = true;
  // Zero means no limit of our own (curl keeps its 300 s connect default).
  // The connect limit covers the TCP connect and the TLS handshake.
  std::chrono::milliseconds connectTimeout{0};
  std::chrono::milliseconds totalTimeout{0};
  // Every transfer is abandoned when it moves less than lowSpeedBytes per
  // second for lowSpeedTime, so that a peer that accepts the connection and
  // then sends nothing, or a byte a minute, cannot hold the program for ever.
  long lowSpeedBytes = 1024;
  std::chrono::milliseconds lowSpeedTime{30000};
  // Redirects followed in a row, to https URLs only; 0 follows none (the
  // redirect answer itself is returned).
  int maxRedirects = 10;
  // Stop once the final answer's status and headers are in: the body is not
  // read (Response::Body stays empty), so a slow or large body costs nothing.
  bool statusOnly = false;
  std::size_t maxBodyBytes = kMaxBodyBytes;
  // When set, the body goes here instead of Response::Body, unbounded.
  BodySink sink;
  // A stop signal (see interrupt) ends a request at once, and none starts
  // afterwards; with this set only a second one does: the failure notice of
  // an interrupted install.
  bool sentWhenStopping = false;
};

// Sends the request (TLS 1.2 at the least), follows redirects as the request
// allows, and returns the final response whatever its status. A request that
// a stop signal ends or forbids fails with interrupt::Err(). Errors name
// the method and the URL in the manner of Go's net/http:
// `Get "https://host/path": <cause>`; a time limit that passed is named with
// its duration ("did not answer within 60 s").
Result<Response> Do(const Request& request);

// Checks that the URL can be sent at all; the error reads
// `parse "<url>": <cause>`, with `urlInErrors` standing for the URL.
Error ValidateURL(const std::string& url, const std::string& urlInErrors = "");

// The presets of the program's clients.
// Plain client: https only, environment proxies, shared pool, HTTP/2
// allowed, connect (with TLS handshake) limited to 30 s, no overall limit,
// https redirects.
Request PlainRequest(std::string method, std::string url);
// Certificate transport: https only, the given client certificate,
// environment proxies, HTTP/1.1, a fresh connection, 15 s overall, no
// redirect followed.
Request CertificateRequest(std::string method, std::string url, ClientCertificate cert);
// Probe: the URL's own scheme, no verification of the server, no proxy, a
// fresh connection, 5 s overall, https redirects, only the status is read.
Request ProbeRequest(std::string method, std::string url);

// "60 s", "250 ms", "30 min": a time limit as error texts name it.
std::string DurationText(std::chrono::milliseconds d);

// "GET" -> "Get", as Go names the operation in its error texts.
std::string OpName(std::string_view method);

}  // namespace fenwarde::httpx
