#include "internal/checkconnectivity/checkconnectivity.h"

#include <memory>

namespace fenwarde::checkconnectivity {

namespace {

bool ValidName(const std::string& s, bool allowColon) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (allowColon && c == ':') ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

}  // namespace

GaugeFamily::GaugeFamily(std::string name, std::string help, std::vector<std::string> labels)
    : name_(std::move(name)), help_(std::move(help)), labels_(std::move(labels)) {}

Error GaugeFamily::Set(const std::vector<std::string>& labelValues, double value) {
  if (labelValues.size() != labels_.size()) {
    return Error("inconsistent label cardinality: expected " + std::to_string(labels_.size()) + " label values but got " +
                 std::to_string(labelValues.size()));
  }
  std::lock_guard lock(mu_);
  values_[labelValues] = value;
  return {};
}

Result<GaugeFamily*> Registry::RegisterGauge(std::string name, std::string help, std::vector<std::string> labels) {
  if (!ValidName(name, true)) return Fail(Error("\"" + name + "\" is not a valid metric name"));
  for (const auto& l : labels) {
    if (!ValidName(l, false) || l.rfind("__", 0) == 0) return Fail(Error("\"" + l + "\" is not a valid label name"));
  }
  std::lock_guard lock(mu_);
  if (families_.count(name) != 0) return Fail(Error("duplicate metrics collector registration attempted"));
  auto fam = std::make_unique<GaugeFamily>(name, std::move(help), std::move(labels));
  GaugeFamily* p = fam.get();
  families_[name] = std::move(fam);
  return p;
}

namespace {

struct State {
  Registry registry;
  GaugeFamily* connectivity = nullptr;
  Error err;
};

State& Get() {
  static State* s = [] {
    auto* st = new State;
    auto fam = st->registry.RegisterGauge("runPuppet_connectivity", "Api connectivity status", {"host", "port"});
    if (fam) {
      st->connectivity = *fam;
    } else {
      st->err = fam.error();
    }
    return st;
  }();
  return *s;
}

}  // namespace

Error Init() { return Get().err; }
GaugeFamily* Connectivity() { return Get().connectivity; }

}  // namespace fenwarde::checkconnectivity
