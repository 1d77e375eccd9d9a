// Captures the records of the process-wide logger while it lives, and gives
// them back for assertions.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/core/writer.h"
#include "internal/logger/logger.h"

namespace fenwarde::testing {

class LogCapture {
 public:
  // debug: JSON records from debug level up; otherwise text records from
  // info level up.
  explicit LogCapture(bool debug = true) : out_(std::make_shared<StringWriter>()) { logger::InitLogger(out_, debug); }
  ~LogCapture() { logger::InitLogger(nullptr, false); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string raw() const { return out_->str(); }

  // Text records without their time: "level=INFO msg=...".
  std::vector<std::string> Records() const {
    std::vector<std::string> out;
    for (const auto& line : rawLines()) out.push_back(line.substr(line.find(' ') + 1));
    return out;
  }

  // JSON records, parsed.
  std::vector<nlohmann::json> records() const {
    std::vector<nlohmann::json> out;
    for (const auto& line : rawLines()) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  // "LEVEL msg" of every JSON record, in order.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& r : records()) out.push_back(r.at("level").get<std::string>() + " " + r.at("msg").get<std::string>());
    return out;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& r : records()) out.push_back(r.at("msg").get<std::string>());
    return out;
  }
  // The first JSON record with this message, or null.
  nlohmann::json find(std::string_view msg) const {
    for (const auto& r : records()) {
      if (r.at("msg") == msg) return r;
    }
    return nullptr;
  }

 private:
  std::vector<std::string> rawLines() const {
    std::vector<std::string> out;
    std::string all = out_->str();
    std::size_t start = 0;
    for (std::size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (nl > start) out.push_back(all.substr(start, nl - start));
    }
    return out;
  }

  std::shared_ptr<StringWriter> out_;
};

}  // namespace fenwarde::testing
