// The connectivity metrics: a private registry with one labelled gauge
// family. This command registers it at start-up and never sets it.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/core/error.h"

namespace fenwarde::checkconnectivity {

// A family of gauges that share a name, a help text and label names.
class GaugeFamily {
 public:
  GaugeFamily(std::string name, std::string help, std::vector<std::string> labels);
  const std::string& Name() const { return name_; }
  const std::string& Help() const { return help_; }
  const std::vector<std::string>& Labels() const { return labels_; }
  // Sets the gauge of one label combination (values in label order).
  Error Set(const std::vector<std::string>& labelValues, double value);

 private:
  std::string name_, help_;
  std::vector<std::string> labels_;
  std::mutex mu_;
  std::map<std::vector<std::string>, double> values_;
};

class Registry {
 public:
  // Fails on an invalid metric or label name and on a name already taken.
  Result<GaugeFamily*> RegisterGauge(std::string name, std::string help, std::vector<std::string> labels);

 private:
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<GaugeFamily>> families_;
};

// The program's registry with "runPuppet_connectivity" registered; built
// on first use. An error means the registration failed.
Error Init();
GaugeFamily* Connectivity();

}  // namespace fenwarde::checkconnectivity
