/*
 * Turns the agent's last-run YAML into either the record meant for the API or the run's findings,
 * and writes the record out as compact JSON. Both parse functions pass readReport a callback that
 * maps one top-level key to one field, and readText and readBool convert the value or name its
 * line and kind in an error. An empty Error means success, so the callbacks also return one for
 * keys they ignore. Exceptions from yaml-cpp end in readReport, which turns them into Errors.
 */
#include "internal/kestova/report.h"

#include <yaml-cpp/yaml.h>

#include <array>

#include "internal/core/text.h"

namespace fenwarde::api {
namespace {

std::string kindOf(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map:
      return "!!map";
    case YAML::NodeType::Sequence:
      return "!!seq";
    case YAML::NodeType::Scalar:
      return "!!str `" + n.Scalar() + "`";
    default:
      return "!!null";
  }
}

Error unmarshalError(const YAML::Node& n, std::string_view into) {
  return Error("yaml: line " + std::to_string(n.Mark().line + 1) + ": cannot unmarshal " + kindOf(n) + " into " +
               std::string(into));
}

// A plain scalar, or one tagged explicitly with the standard tag of `kind`.
bool plainOrTagged(const YAML::Node& n, std::string_view kind) {
  // yaml-cpp tags a plain scalar "?" and a quoted one "!", so true passes for a boolean while
  // "true" in quotes does not.
  const std::string& tag = n.Tag();
  return tag == "?" || tag == "tag:yaml.org,2002:" + std::string(kind);
}

Error readText(const YAML::Node& n, std::string& out) {
  // A null value counts as not given: the field keeps what it held, and there is no error.
  if (n.IsNull()) return Error();
  if (!n.IsScalar()) return unmarshalError(n, "string");
  // The tag is not checked here, so an unquoted 5 or true is taken as the text "5" or "true".
  out = n.Scalar();
  return Error();
}

Error readBool(const YAML::Node& n, bool& out) {
  if (n.IsNull()) return Error();
  if (n.IsScalar() && plainOrTagged(n, "bool")) {
    // YAML 1.2 booleans, plus the YAML 1.1 words still taken for a boolean
    // field.
    static const std::array<std::string_view, 9> yes{"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"};
    static const std::array<std::string_view, 9> no{"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"};
    // Only these exact spellings match. Anything else, such as y, 1 or tRue, drops through to the
    // error at the end.
    for (auto w : yes) {
      if (n.Scalar() == w) {
        out = true;
        return Error();
      }
    }
    for (auto w : no) {
      if (n.Scalar() == w) {
        out = false;
        return Error();
      }
    }
  }
  return unmarshalError(n, "bool");
}

}  // namespace

namespace {

// Reads the report's top-level mapping into a copy of `into`, one key at a
// time through `readKey`, and keeps the copy only when every key read. An
// empty document leaves `into` as it is.
template <typename T, typename ReadKey>
Error readReport(std::string_view yaml, T& into, ReadKey readKey) {
  try {
    YAML::Node doc = YAML::Load(std::string(yaml));
    if (!doc.IsDefined() || doc.IsNull()) return Error();
    if (!doc.IsMap()) return unmarshalError(doc, "the last run report");
    // Working on a copy means that a bad value in a later key cannot leave the caller with a
    // half-filled record.
    T copy = into;
    for (const auto& kv : doc) {
      if (!kv.first.IsScalar()) continue;
      if (Error e = readKey(kv.first.Scalar(), kv.second, copy)) return e;
    }
    into = std::move(copy);
    return Error();
  } catch (const YAML::Exception& e) {
    // Some yaml-cpp exceptions carry no position; adding one to their line would print a
    // meaningless number.
    if (e.mark.is_null()) return Error("yaml: " + e.msg);
    return Error("yaml: line " + std::to_string(e.mark.line + 1) + ": " + e.msg);
  }
}

}  // namespace

Error parsePuppetLastRunReport(std::string_view yaml, PuppetLastRunReport& report) {
  return readReport(yaml, report, [](const std::string& key, const YAML::Node& value, PuppetLastRunReport& r) {
    if (key == "time") return readText(value, r.Time);
    if (key == "status") return readText(value, r.Status);
    if (key == "transaction_completed") return readBool(value, r.TransactionCompleted);
    return Error();
  });
}

Error parseRunFindings(std::string_view yaml, RunFindings& findings) {
  return readReport(yaml, findings, [](const std::string& key, const YAML::Node& value, RunFindings& f) {
    if (key == "environment") return readText(value, f.Environment);
    if (key == "status") return readText(value, f.Status);
    if (key == "noop_pending") return readBool(value, f.NoopPending);
    if (key != "resource_statuses" || value.IsNull()) return Error();
    if (!value.IsMap()) return unmarshalError(value, "resource_statuses");
    // Counting starts from zero here, so totals already in the caller's findings are not added to.
    f.PendingChanges = f.ChangedResources = 0;
    for (const auto& res : value) {
      const YAML::Node& events = res.second.IsMap() ? res.second["events"] : YAML::Node();
      if (!events.IsSequence()) continue;
      // The flags make a resource count at most once in each total, however many events it has.
      // Events noop, noop and success add 1 to PendingChanges and 1 to ChangedResources.
      bool pending = false, changed = false;
      for (const auto& ev : events) {
        if (!ev.IsMap() || !ev["status"].IsScalar()) continue;
        const std::string& status = ev["status"].Scalar();
        pending = pending || status == "noop";
        changed = changed || status == "success";
      }
      f.PendingChanges += pending ? 1 : 0;
      f.ChangedResources += changed ? 1 : 0;
    }
    return Error();
  });
}

std::string jsonString(std::string_view s) {
  std::string out;
  text::AppendJSONString(out, s, true);  // HTML characters escaped, as Go's encoder does
  return out;
}

// The texts go through jsonString, so quotes or control characters in them cannot break the
// object. IsLastRunYamlFileNotPresent is written as the caller left it, since
// parsePuppetLastRunReport does not set it.
std::string encodePuppetLastRunReport(const PuppetLastRunReport& r) {
  std::string out = "{\"time\":" + jsonString(r.Time) + ",\"status\":" + jsonString(r.Status);
  out += ",\"transaction_completed\":";
  out += r.TransactionCompleted ? "true" : "false";
  out += ",\"is_last_run_yaml_file_not_present\":";
  out += r.IsLastRunYamlFileNotPresent ? "true" : "false";
  out += "}";
  return out;
}

}  // namespace fenwarde::api
