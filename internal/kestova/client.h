// The kestova management API client: the interface, its records and the
// constructor. One implementation, kestovaClient, lives in client.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/core/error.h"
#include "internal/httpx/response.h"
#include "internal/httpx/retry.h"

namespace fenwarde::api {

// Certname and install token of the two token operations. Never serialised.
struct InstallScriptInput {
  std::string Certname;
  std::string Token;
};

struct LinuxWindowDetails {
  std::string FenwardeTag;
  bool NeedsReboot = false;
};

struct ServiceWindow {
  bool IsWindowOpen = false;
  bool DoesWindowExist = false;
  std::string WindowType;
  std::string Timezone;
  std::string NextWindowLocalStartTime;
  std::optional<LinuxWindowDetails> Linux;

  // The agent environment named by an "automatic" window's Linux tag,
  // sanitised; "" for any other window.
  std::string PuppetEnvironment() const;
};

// The same for a window that may be absent.
std::string PuppetEnvironment(const ServiceWindow* window);

struct ServiceWindowResponse {
  ServiceWindow Data;
};

struct FenwardeSettings {
  std::string PrometheusURL;
  std::string PuppetserverURL;
};

struct CustomerSettings {
  std::string CustomerID;
  std::optional<FenwardeSettings> Fenwarde;
};

struct ServerEnvironment {
  std::string Certname;
  std::string Environment;
};

// The envelope in which the API wraps its JSON answers. Only Data, ErrorText
// and Resolution are ever consulted.
template <typename T>
struct KestovaAPIResponse {
  std::int64_t Status = 0;
  bool Success = false;
  T Data{};
  std::string Message;
  std::string Resolution;
  std::string ErrorText;
};

// What is sent about the agent's last run.
struct PuppetLastRunReport {
  std::string Time;
  std::string Status;
  bool TransactionCompleted = false;
  bool IsLastRunYamlFileNotPresent = false;
};

inline constexpr const char* kLastRunReportPath = "/opt/puppetlabs/puppet/cache/state/last_run_report.yaml";

class KestovaClient {
 public:
  virtual ~KestovaClient() = default;
  virtual Error CloseServiceWindow(std::string_view windowType, std::string_view certname,
                                   std::string_view timezone, std::string_view comments) = 0;
  virtual Result<httpx::Response> FetchServiceWindowStatus() = 0;
  virtual Result<CustomerSettings> GetCustomerSettings(std::string_view customerID) = 0;
  virtual Result<std::string> GetServerEnvironment(std::string_view certname) = 0;
  virtual Result<ServiceWindow> GetServiceWindowStatus() = 0;
  virtual Error NotifyInstallScriptFailure(const InstallScriptInput& input) = 0;
  virtual Error ServerPing() = 0;
  virtual Error UpdatePuppetLastRunReport() = 0;
  virtual Error VerifyInstallToken(const InstallScriptInput& input) = 0;
};

// Where the token check goes, without its query (the token rides in the
// query parameter "token"), and where the last-run report goes. A dry run
// shows them.
std::string VerifyTokenURL(std::string_view apiURL, std::string_view certname);
std::string LastRunReportURL(std::string_view apiURL);

// Reads no file and checks nothing; the agent's key pair is loaded by the
// first call that needs it.
std::shared_ptr<KestovaClient> NewKestovaClient(std::string apiURL, bool notifyInstallScriptFailure,
                                                const std::string& certname);

// Where the client finds its files and how long it waits; the defaults are
// the real ones, tests substitute their own.
struct ClientOptions {
  std::string certPath;  // the agent certificate (PEM)
  std::string keyPath;   // its private key (PEM)
  std::string reportPath = kLastRunReportPath;
  // Overall limit of a certificate call.
  std::chrono::milliseconds certCallTimeout{15000};
  // Connect and TLS handshake limit of the plain client.
  std::chrono::milliseconds plainConnectTimeout{30000};
  // Overall limit of a token call, so that an API that takes the request
  // and never answers cannot hold the install for ever.
  std::chrono::milliseconds plainCallTimeout{60000};
  // How the token check and the last-run report are retried when their
  // failure may pass (never the failure notice).
  httpx::RetryPolicy retry;
};

// The options NewKestovaClient uses for a certname.
ClientOptions DefaultClientOptions(const std::string& certname);

std::shared_ptr<KestovaClient> NewKestovaClientWithOptions(std::string apiURL, bool notifyInstallScriptFailure,
                                                           ClientOptions options);

// Decodes a window answer (one JSON value, nothing after it but white
// space); logs a failure.
Result<ServiceWindowResponse> GetServiceWindowDetails(std::string_view body);

}  // namespace fenwarde::api
