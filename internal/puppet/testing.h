// Test helpers for the agent service and its users: a Runner that records
// the command lines it is given and answers from a script, and a capture of
// the log records. Never part of the program.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/core/writer.h"
#include "internal/logger/logger.h"
#include "internal/shell/shell.h"
#include "tests/support/log_capture.h"

namespace fenwarde::puppet::testing {

using CapturedLog = fenwarde::testing::LogCapture;

class RecordingRunner final : public shell::Runner {
 public:
  // Answers each command line; the default answers success.
  using Script = std::function<shell::Result(std::string_view)>;
  explicit RecordingRunner(Script script = {}) : script_(std::move(script)) {}

  shell::Result Capture(std::string_view c) override { return record("Capture", c); }
  shell::Result Quiet(std::string_view c) override { return record("Quiet", c); }
  shell::Result Run(std::string_view c) override { return record("Run", c); }

  // The command lines, in order.
  std::vector<std::string> commands() const {
    std::lock_guard lock(mu_);
    return commands_;
  }
  // The operation used for each, in order ("Run", "Quiet", "Capture").
  std::vector<std::string> operations() const {
    std::lock_guard lock(mu_);
    return operations_;
  }

  // A failed run as the runner reports it: "exit status N".
  static shell::Result Exit(int code) {
    shell::Result r;
    r.ExitCode = code;
    if (code != 0) r.Err = Error("exit status " + std::to_string(code));
    return r;
  }

 private:
  shell::Result record(const char* op, std::string_view c) {
    {
      std::lock_guard lock(mu_);
      commands_.emplace_back(c);
      operations_.emplace_back(op);
    }
    return script_ ? script_(c) : shell::Result{};
  }

  Script script_;
  mutable std::mutex mu_;
  std::vector<std::string> commands_;
  std::vector<std::string> operations_;
};

}  // namespace fenwarde::puppet::testing
