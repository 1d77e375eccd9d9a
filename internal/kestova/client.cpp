/*
 * Sends the installer's requests to the kestova API and turns the answers into values or errors.
 * Requests take one of two paths. The install token requests go through tokenCall, with a plain
 * client and the token in the query, while the others go through call to apiCallWithTransport,
 * which presents the host's Puppet certificate. Both paths refuse in a dry run before anything is
 * sent, and both leave the HTTP status to the calling method, which in most cases hands an
 * unwanted one to decodeAPIError. The client's fields are const, so one call leaves no state
 * behind in it for the next.
 */
#include "internal/kestova/client.h"
#include "internal/core/file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "absl/time/clock.h"
#include "fenwarde/settings.h"
#include "internal/certs/certs.h"
#include "internal/core/dryrun.h"
#include "internal/core/text.h"
#include "internal/core/writer.h"
#include "internal/kestova/decode.h"
#include "internal/kestova/internal.h"
#include "internal/kestova/report.h"
#include "internal/logger/logger.h"
#include "internal/prettyfmt/prettyfmt.h"

namespace fenwarde::api {
namespace {

// A plain prefix, not a format string: it ends in a slash because DefaultClientOptions appends the
// certname directly, whereas kPrivateKeyDir has no slash and gets one there.
constexpr const char* kCertDirFormat = "/etc/puppetlabs/puppet/ssl/certs/";
constexpr const char* kPrivateKeyDir = "/etc/puppetlabs/puppet/ssl/private_keys";

// Keeps the install token out of a text that may quote it (an answer that
// echoes it, a cause from the HTTP layer). Tokens shorter than four bytes
// are not real tokens and are left alone, so as not to garble every text.
std::string redact(std::string text, std::string_view secret) {
  if (secret.size() < 4) return text;
  auto cut = [&](std::string_view form) {
    for (auto pos = text.find(form); pos != std::string::npos; pos = text.find(form, pos)) {
      text.replace(pos, form.size(), "[REDACTED]");
      // Ten is the length of the marker. The search goes on behind it, because a token that occurs
      // inside the marker itself, such as "REDACTED", would otherwise be found in each replacement
      // again and the loop would not end.
      pos += 10;
    }
  };
  // The token can turn up as it is or as it stands in a URL's query: "ab+cd" is sent as "ab%2Bcd",
  // which a search for the raw form would miss.
  cut(secret);
  // Its escaped form, the one copy made of it here, is wiped after use.
  std::string escaped = queryEscape(secret);
  cut(escaped);
  text::Wipe(escaped);
  return text;
}

// An error whose text does not hold the secret is returned as it came. Otherwise a new one is
// built from the cleaned text alone, without the original attached, since that would still carry
// the token; such an error can no longer be matched against the original's identity.
Error redactError(const Error& e, std::string_view secret) {
  std::string safe = redact(e.Message(), secret);
  return safe == e.Message() ? e : Error(safe);
}

// Paths that begin with a slash are appended to apiURL as it stands, so a base address that ends
// in a slash gives a double one. The certname, customer id and window type parts of a path are
// escaped with escapePathSegment first.
class kestovaClient final : public KestovaClient {
 public:
  kestovaClient(std::string apiURL, bool notify, ClientOptions options)
      : apiURL(std::move(apiURL)), notifyInstallScriptFailure(notify), options(std::move(options)) {}

  Error CloseServiceWindow(std::string_view windowType, std::string_view certname, std::string_view timezone,
                           std::string_view comments) override;
  Result<httpx::Response> FetchServiceWindowStatus() override;
  Result<CustomerSettings> GetCustomerSettings(std::string_view customerID) override;
  Result<std::string> GetServerEnvironment(std::string_view certname) override;
  Result<ServiceWindow> GetServiceWindowStatus() override;
  Error NotifyInstallScriptFailure(const InstallScriptInput& input) override;
  Error ServerPing() override;
  Error UpdatePuppetLastRunReport() override;
  Error VerifyInstallToken(const InstallScriptInput& input) override;

 private:
  // The certificate path, with this client's options. A url given here can appear whole in a
  // dry-run refusal or in the callers' log records, so it must not hold a secret.
  Result<httpx::Response> call(const std::string& url, const std::optional<std::string>& body,
                               const std::string& method) const {
    return apiCallWithTransport(options, url, body, method);
  }
  // One of the two token requests, with the plain client; the failures to
  // build or send it are logged under the given messages.
  // `retried` names the request in the records of its retries; empty: a
  // single attempt. `sentWhenStopping`: the request goes out even after a
  // stop signal (only a second one ends it).
  Result<httpx::Response> tokenCall(const char* method, std::string_view path, const InstallScriptInput& input,
                                    std::string_view buildFailure, std::string_view sendFailure,
                                    std::string_view retried = "", bool sentWhenStopping = false) const;

  const std::string apiURL;
  const bool notifyInstallScriptFailure;
  const ClientOptions options;  // certPath, keyPath and the test seams
};

// Shared by VerifyInstallToken and VerifyTokenURL, so that the address shown for the check is the
// one requested. The trailing slash is needed because the certname follows directly.
constexpr std::string_view kVerifyPath = "/servers/install-script/verify/certname/";

// The two token requests: the URL carries the token in its query, which
// never shows in a log record or an error text.
std::string tokenShownURL(const std::string& apiURL, std::string_view path, const InstallScriptInput& in) {
  return apiURL + std::string(path) + escapePathSegment(in.Certname);
}

// The URL that is sent, the only copy of the token this program makes for
// it: one buffer reserved whole beforehand, so that no append moves the
// token into a new buffer and leaves it behind in a freed one. The caller
// wipes it. (libcurl keeps copies of its own while the request runs, which
// it frees without wiping.)
std::string tokenRequestURL(const std::string& shown, std::string_view token) {
  std::string url;
  // The largest size possible: 7 bytes for "?token=" and three for each token byte, as
  // percent-encoding turns one byte into "%XX". For a shown URL of 60 bytes and a token of 20 this
  // reserves 60 + 7 + 60 = 127.
  url.reserve(shown.size() + 7 + 3 * token.size());
  url += shown;
  url += "?token=";
  appendQueryEscaped(url, token);
  return url;
}

// Returns whatever answer arrives, without looking at its status. A failure is redacted once,
// before it is both logged and returned, so that neither copy quotes the token; the log records
// name the shown URL, which has none.
Result<httpx::Response> kestovaClient::tokenCall(const char* method, std::string_view path,
                                                 const InstallScriptInput& input, std::string_view buildFailure,
                                                 std::string_view sendFailure, std::string_view retried,
                                                 bool sentWhenStopping) const {
  const std::string shown = tokenShownURL(apiURL, path, input);
  // A dry run makes no request: the token is not even put into a URL.
  if (dryrun::Active()) return Fail(dryrun::Refusal(std::string("call ") + method + " " + shown));
  httpx::Request req = httpx::PlainRequest(method, "");
  // The request's URL holds the token: wiped on every return.
  struct wipeOnReturn {
    std::string& url;
    ~wipeOnReturn() { text::Wipe(url); }
  } wipe{req.url};
  // Filled in only now that wipe exists, so the early return below clears it too. As wipe is
  // declared after req, it is destroyed first, while the string it refers to still exists.
  req.url = tokenRequestURL(shown, input.Token);
  if (Error e = httpx::ValidateURL(req.url, shown)) {
    e = redactError(e, input.Token);
    logger::Error(buildFailure, {{"error", e}, {"url", shown}});
    return Fail(e);
  }
  req.urlInErrors = shown;
  req.connectTimeout = options.plainConnectTimeout;
  req.totalTimeout = options.plainCallTimeout;
  // An API answer is never a redirect: the token is not sent anywhere else.
  req.maxRedirects = 0;
  req.sentWhenStopping = sentWhenStopping;
  // All attempts send the same req, so its URL has to stay intact until the last one is over;
  // wiping it inside the lambda would make a retry send a cleared URL.
  auto resp = retried.empty() ? httpx::Do(req)
                              : httpx::WithRetries(options.retry, retried, [&] { return httpx::Do(req); });
  if (!resp) {
    Error e = redactError(resp.error(), input.Token);
    logger::Error(sendFailure, {{"error", e}, {"url", shown}});
    return Fail(e);
  }
  return resp;
}

// Only 200 means the token was accepted, and its body is not read. For 400, 401 and 406 the API's
// own explanation takes precedence over the text given here; for other statuses the body is
// ignored and only the status is logged.
Error kestovaClient::VerifyInstallToken(const InstallScriptInput& input) {
  auto resp = tokenCall("GET", kVerifyPath, input,
                        "failed to create request for validating install token",
                        "error occurred while requesting client to validate install token", "the token check");
  if (!resp) return resp.error();
  switch (resp->StatusCode) {
    case 200:
      return Error();
    case 400:
      return decodeAPIError(resp->Body, 400, "failed to validate install token", input.Token);
    case 401:
      return decodeAPIError(resp->Body, 401, "invalid token", input.Token);
    case 406:
      return decodeAPIError(resp->Body, 406, "invalid token or certname", input.Token);
    default:
      logger::Error("failed to validate install token", {{"http_status", resp->StatusCode}});
      return Error("failed to validate install token");
  }
}

// Does nothing and reports success when notification is switched off. The request is a single
// attempt, and it is marked to go out after a stop signal because an interrupted install could not
// report its failure otherwise. Both 200 and 204 are successes, but only 204 prints the support
// message.
Error kestovaClient::NotifyInstallScriptFailure(const InstallScriptInput& input) {
  if (!notifyInstallScriptFailure) return Error();
  auto resp = tokenCall("PUT", "/servers/install-script-failure/certname/", input,
                        "failed to create request for notifying script failure",
                        "error occurred after notifying script failure", "",
                        /*sentWhenStopping=*/true);
  if (!resp) return resp.error();
  switch (resp->StatusCode) {
    case 200:
      return Error();
    case 204:
      Print("\nInstallation setup failed, please contact " + std::string(settings::kSupportEmail) +
            "\nDon't worry, kestova has the failed logs to analyze it.\n");
      return Error();
    case 401:
      return decodeAPIError(resp->Body, 401, "invalid token", input.Token);
    case 406:
      return decodeAPIError(resp->Body, 406, "invalid token or certname", input.Token);
    default:
      return decodeAPIError(resp->Body, resp->StatusCode, "failed to notify about script failure to kestova",
                            input.Token);
  }
}

Error kestovaClient::UpdatePuppetLastRunReport() {
  std::string url = LastRunReportURL(apiURL);
  // Read once, before the retries, so that each attempt sends the same report. A missing report
  // file is no error here: readPuppetLastRunReport then returns a body that says so. The
  // certificate, by contrast, is loaded anew by each call.
  auto body = readPuppetLastRunReport(options.reportPath);
  if (!body) return body.error();
  auto resp = httpx::WithRetries(options.retry, "the last-run report", [&] { return call(url, *body, "PUT"); });
  if (!resp) {
    logger::Error("error occurred while trying to inform kestova about puppet run", {{"error", resp.error()}, {"url", url}});
    return resp.error();
  }
  // 204 is the only success; another status, 200 included, goes to decodeAPIError and comes back
  // as an error.
  if (resp->StatusCode == 204) return Error();
  return decodeAPIError(resp->Body, resp->StatusCode, "failed to inform about latest puppet run status");
}

// Checks only that the request could be made and was answered: the status is not looked at.
Error kestovaClient::ServerPing() {
  std::string url = apiURL + "/servers/ping";
  auto resp = call(url, std::nullopt, "PUT");
  if (!resp) {
    logger::Error("error occurred while trying to inform kestova about puppet run", {{"error", resp.error()}, {"url", url}});
    return resp.error();
  }
  return Error();
}

Result<httpx::Response> kestovaClient::FetchServiceWindowStatus() {
  return call(apiURL + "/window/now", std::nullopt, "GET");
}

// Fails at the first of four steps that goes wrong: the request, reading the body, the status,
// then decoding the JSON. The status is checked before decoding because an error answer has a
// different shape from a service window.
Result<ServiceWindow> kestovaClient::GetServiceWindowStatus() {
  auto resp = FetchServiceWindowStatus();
  if (!resp) {
    logger::Error("unexpected error fetching service window url", {{"error", resp.error()}});
    return Fail(resp.error());
  }
  // The response is moved from here, so the status and the body must be taken from parsed from now
  // on, not from resp.
  auto parsed = httpx::ParseResponse(std::move(*resp));
  if (parsed.Err) {
    logger::Error("unexpected error reading response body", {{"error", parsed.Err}});
    return Fail(parsed.Err);
  }
  if (parsed.StatusCode != 200) {
    return Fail(decodeAPIError(parsed.Body, parsed.StatusCode,
                               "unexpected non-200 HTTP status code received: " + std::to_string(parsed.StatusCode)));
  }
  auto window = GetServiceWindowDetails(parsed.Body);
  if (!window) {
    logger::Error("unable to determine the service window", {{"error", window.error()}});
    return Fail(window.error());
  }
  return std::move(window->Data);
}

// Closes the window for the current day. The customer id is derived from the certname, and the
// time zone is resolved before any request, so an unknown zone sends nothing.
Error kestovaClient::CloseServiceWindow(std::string_view windowType, std::string_view certname,
                                        std::string_view timezone, std::string_view comments) {
  std::string customerID = certs::GetCustomerID(std::string(certname));
  auto tz = loadLocation(std::string(timezone));
  if (!tz) {
    logger::Error("failed to get timezone of provided location", {{"error", tz.error()}, {"location", timezone}});
    return tz.error();
  }
  // The day is the one in the given zone, not the host's: at 23:30 UTC, "Asia/Tokyo" (nine hours
  // ahead) already gives the next day's date. The result holds only digits and hyphens, so it goes
  // into the path unescaped.
  std::string date = absl::FormatTime("%Y-%m-%d", absl::Now(), *tz);
  std::string url = apiURL + "/window/close/customer/" + escapePathSegment(customerID) + "/certname/" +
                    escapePathSegment(certname) + "/date/" + date + "/type/" + escapePathSegment(windowType);
  auto resp = call(url, closeWindowBody(comments), "PUT");
  if (!resp) {
    logger::Error("closing service window failed", {{"error", resp.error()}});
    return resp.error();
  }
  long status = resp->StatusCode;
  if (status == 202 || status == 204 || status == 208) return Error();
  return decodeAPIError(resp->Body, status, "incorrect response code received from API: " + std::to_string(status));
}

Result<CustomerSettings> kestovaClient::GetCustomerSettings(std::string_view customerID) {
  auto resp = call(apiURL + "/customer/settings/" + escapePathSegment(customerID), std::nullopt, "GET");
  if (!resp) return Fail(Error("failed to fetch customer settings: " + resp.error().Message(), resp.error()));
  if (resp->StatusCode != 200) {
    return Fail(decodeAPIError(resp->Body, resp->StatusCode,
                               "unexpected status code fetching customer settings: " + std::to_string(resp->StatusCode)));
  }
  auto env = decodeCustomerSettingsEnvelope(resp->Body);
  if (!env) return Fail(Error("failed to decode customer settings: " + env.error().Message(), env.error()));
  return std::move(env->Data);
}

// Unlike in GetCustomerSettings, a status other than 200 does not go through decodeAPIError: the
// body is dropped, nothing is printed, and the caller gets an error that holds only the status.
Result<std::string> kestovaClient::GetServerEnvironment(std::string_view certname) {
  auto resp = call(apiURL + "/servers/environment/certname/" + escapePathSegment(certname), std::nullopt, "GET");
  if (!resp) return Fail(Error("failed to fetch the puppet environment: " + resp.error().Message(), resp.error()));
  if (resp->StatusCode != 200) {
    return Fail(Error("unexpected status code fetching the puppet environment: " + std::to_string(resp->StatusCode)));
  }
  auto env = decodeServerEnvironmentEnvelope(resp->Body);
  if (!env) return Fail(Error("failed to decode the puppet environment: " + env.error().Message(), env.error()));
  return std::move(env->Data.Environment);
}

}  // namespace

// Gives the same address as the one VerifyInstallToken shows in its records, without the token.
std::string VerifyTokenURL(std::string_view apiURL, std::string_view certname) {
  return std::string(apiURL) + std::string(kVerifyPath) + escapePathSegment(certname);
}

std::string LastRunReportURL(std::string_view apiURL) {
  return std::string(apiURL) + "/servers/puppet_last_run_report";
}

// For the certname "web01.example" the certificate is
// /etc/puppetlabs/puppet/ssl/certs/web01.example.pem, and the key has the same file name under
// private_keys. Nothing is opened here: the files are read at each certificate request, so they
// may appear after the client was built. The other options keep their defaults.
ClientOptions DefaultClientOptions(const std::string& certname) {
  ClientOptions o;
  o.certPath = std::string(kCertDirFormat) + certname + ".pem";
  o.keyPath = std::string(kPrivateKeyDir) + "/" + certname + ".pem";
  return o;
}

std::shared_ptr<KestovaClient> NewKestovaClient(std::string apiURL, bool notifyInstallScriptFailure,
                                                const std::string& certname) {
  return NewKestovaClientWithOptions(std::move(apiURL), notifyInstallScriptFailure, DefaultClientOptions(certname));
}

std::shared_ptr<KestovaClient> NewKestovaClientWithOptions(std::string apiURL, bool notifyInstallScriptFailure,
                                                           ClientOptions options) {
  return std::make_shared<kestovaClient>(std::move(apiURL), notifyInstallScriptFailure, std::move(options));
}

// Returns a certificate and key pair, not a transport. A failure is logged with both paths, which
// the caller's own record leaves out.
Result<httpx::ClientCertificate> getCustomHTTPTransportWithPuppetCerts(const ClientOptions& options) {
  auto kp = httpx::LoadKeyPair(options.certPath, options.keyPath);
  if (!kp) {
    logger::Error("failed to load certifcate",
                  {{"error", kp.error()}, {"cert", options.certPath}, {"key", options.keyPath}});
  }
  return kp;
}

Result<httpx::Response> apiCallWithTransport(const ClientOptions& options, const std::string& url,
                                             const std::optional<std::string>& body, const std::string& method) {
  // Checked before the certificate is loaded, so a dry run gets its refusal even on a host that
  // has no certificate yet.
  if (dryrun::Active()) return Fail(dryrun::Refusal("call " + method + " " + url));
  auto cert = getCustomHTTPTransportWithPuppetCerts(options);
  if (!cert) {
    logger::Error("failed to load host cert & key pair", {{"error", cert.error().Message()}});
    return Fail(cert.error());
  }
  if (Error e = httpx::ValidateURL(url)) {
    logger::Error("failed to create API request to kestova");
    return Fail(e);
  }
  // The pair is moved into the request, so cert must not be used after this.
  auto req = httpx::CertificateRequest(method, url, std::move(*cert));
  req.totalTimeout = options.certCallTimeout;
  req.body = body;
  req.headers = {{"Content-Type", "application/json"}};
  auto resp = httpx::Do(req);
  if (!resp) {
    logger::Error("failed to make API request to kestova");
    return Fail(resp.error());
  }
  return resp;
}

// Always returns an error with a text, so callers can return its result directly as their failure.
// If the body could not be read, is not the expected envelope or has an empty error text, the
// fallback is logged with the status and returned. Otherwise the API's text wins: with the
// fallback "invalid token" and an answer saying "token expired", the user sees "error: token
// expired, resolution: ..." and the caller gets "token expired". Text that came from the API or
// the HTTP layer is redacted before it is logged, printed or returned.
Error decodeAPIError(const Result<std::string>& body, long status, std::string_view fallback,
                     std::string_view secret) {
  if (!body) {
    logger::Error(fallback, {{"http_status", status}, {"error", redact(body.error().Message(), secret)}});
    return Error(std::string(fallback));
  }
  auto env = decodeTextEnvelope(*body);
  if (!env || env->ErrorText.empty()) {
    logger::Error(fallback, {{"http_status", status}, {"response", redact(*body, secret)}});
    return Error(std::string(fallback));
  }
  std::string errorText = redact(env->ErrorText, secret);
  Print(prettyfmt::Red("error: " + errorText + ", resolution: " + redact(env->Resolution, secret)) + "\n");
  return Error(errorText);
}

Result<ServiceWindowResponse> GetServiceWindowDetails(std::string_view body) {
  auto r = decodeServiceWindowResponse(body);
  if (!r) logger::Error("failed to parse service window JSON", {{"error", r.error()}});
  return r;
}

Result<std::string> readPuppetLastRunReport(const std::string& path) {
  PuppetLastRunReport report;
  // Holds for the case that the file does not exist, which still yields a body to send. It is
  // cleared only after the file was read and parsed, so the flag's final value does not depend on
  // what the parser stores in report.
  report.IsLastRunYamlFileNotPresent = true;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Only a missing file counts as having no report. Other failures, such as a denied permission,
    // are returned as errors, so that they are not reported to the API as a run that never
    // happened.
    if (errno != ENOENT) {
      Error e = PathError("stat", path, errno);
      logger::Error("failed to stat last run report", {{"error", e}});
      return Fail(e);
    }
  } else {
    auto data = ReadFile(path);
    if (!data) {
      logger::Error("failed to read last run report", {{"error", data.error()}});
      return Fail(data.error());
    }
    if (Error e = parsePuppetLastRunReport(*data, report)) {
      logger::Error("failed to unmarshal last run report yaml", {{"error", e}});
      return Fail(e);
    }
    report.IsLastRunYamlFileNotPresent = false;
  }
  return encodePuppetLastRunReport(report);
}

// An empty name means UTC, and "Local" the host's own zone. The empty name has to be dealt with
// first, as the check below looks at the first character.
Result<absl::TimeZone> loadLocation(const std::string& name) {
  if (name.empty() || name == "UTC") return absl::UTCTimeZone();
  if (name == "Local") return absl::LocalTimeZone();
  // Only names of the zone database: no paths, no way out of it.
  if (name[0] == '/' || name[0] == '\\' || name.find("..") != std::string::npos || name.starts_with("file:")) {
    return Fail(Error("time: invalid location name"));
  }
  absl::TimeZone tz;
  // On failure LoadTimeZone sets tz to UTC, so its result must be checked: a mistyped zone would
  // otherwise pass as UTC and could close the window of the wrong day.
  if (!absl::LoadTimeZone(name, &tz)) return Fail(Error("unknown time zone " + name));
  return tz;
}

}  // namespace fenwarde::api
