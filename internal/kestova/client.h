// The kestova management API client: the interface, its records and the
// constructor. One implementation, kestovaClient, lives in client.cpp.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/core/error.h"
#include "internal/httpx/response.h"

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
};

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

// Reads no file and checks nothing; the agent's key pair is loaded by the
// first call that needs it.
std::shared_ptr<KestovaClient> NewKestovaClient(std::string apiURL, bool notifyInstallScriptFailure,
                                                const std::string& certname);

}  // namespace fenwarde::api
