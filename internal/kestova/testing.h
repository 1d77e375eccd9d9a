// For tests of the packages that hold a management API client: a client that
// records the failure notifications and answers nothing else.
#pragma once

#include <mutex>
#include <vector>

#include "internal/kestova/client.h"

namespace fenwarde::api::testing {

class RecordingClient final : public KestovaClient {
 public:
  // What NotifyInstallScriptFailure answers (the callers ignore it).
  explicit RecordingClient(Error notifyResult = Error()) : notifyResult_(std::move(notifyResult)) {}

  Error CloseServiceWindow(std::string_view, std::string_view, std::string_view, std::string_view) override {
    return Error("unused");
  }
  Result<httpx::Response> FetchServiceWindowStatus() override { return Fail(Error("unused")); }
  Result<CustomerSettings> GetCustomerSettings(std::string_view) override { return Fail(Error("unused")); }
  Result<std::string> GetServerEnvironment(std::string_view) override { return Fail(Error("unused")); }
  Result<ServiceWindow> GetServiceWindowStatus() override { return Fail(Error("unused")); }
  Error NotifyInstallScriptFailure(const InstallScriptInput& input) override {
    std::lock_guard lock(mu_);
    notified_.push_back(input);
    return notifyResult_;
  }
  Error ServerPing() override { return Error("unused"); }
  Error UpdatePuppetLastRunReport() override { return Error("unused"); }
  Error VerifyInstallToken(const InstallScriptInput&) override { return Error("unused"); }

  std::vector<InstallScriptInput> notified() const {
    std::lock_guard lock(mu_);
    return notified_;
  }

 private:
  const Error notifyResult_;
  mutable std::mutex mu_;
  std::vector<InstallScriptInput> notified_;
};

}  // namespace fenwarde::api::testing
