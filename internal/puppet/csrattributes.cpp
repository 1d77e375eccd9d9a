/*
 * Turns NAME=VALUE arguments into certificate request attributes, writes them as YAML and takes a
 * challenge password out of such a YAML document. ParseCsrAttributes sends each list of arguments
 * through parseAll, which calls that flag's own parser and then compares names by OID to find
 * repeats. CsrAttributesYAML writes the result. WithoutChallengePassword starts from existing text
 * instead, and goes back through CsrAttributesYAML when what remains has the shape that function
 * writes. The name tables serve the parsers, the duplicate check and the error texts alike.
 */
#include "internal/puppet/csrattributes.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <utility>

#include "internal/core/text.h"

namespace fenwarde::puppet {
namespace {

// Both members are views into string literals, so copies of them stay valid for the whole run.
struct namedOID {
  std::string_view name;
  std::string_view oid;
};

// The agent's own table (Puppet::SSL::Oids), the names of single
// extensions: the registered, private and authorization arcs themselves
// are not extensions.
const std::vector<namedOID>& extensionTable() {
  // The order here is the order in which an error message lists the names.
  static const std::vector<namedOID> table = {
      {"pp_uuid", "1.3.6.1.4.1.34380.1.1.1"},
      {"pp_instance_id", "1.3.6.1.4.1.34380.1.1.2"},
      {"pp_image_name", "1.3.6.1.4.1.34380.1.1.3"},
      {"pp_preshared_key", "1.3.6.1.4.1.34380.1.1.4"},
      {"pp_cost_center", "1.3.6.1.4.1.34380.1.1.5"},
      {"pp_product", "1.3.6.1.4.1.34380.1.1.6"},
      {"pp_project", "1.3.6.1.4.1.34380.1.1.7"},
      {"pp_application", "1.3.6.1.4.1.34380.1.1.8"},
      {"pp_service", "1.3.6.1.4.1.34380.1.1.9"},
      {"pp_employee", "1.3.6.1.4.1.34380.1.1.10"},
      {"pp_created_by", "1.3.6.1.4.1.34380.1.1.11"},
      {"pp_environment", "1.3.6.1.4.1.34380.1.1.12"},
      {"pp_role", "1.3.6.1.4.1.34380.1.1.13"},
      {"pp_software_version", "1.3.6.1.4.1.34380.1.1.14"},
      {"pp_department", "1.3.6.1.4.1.34380.1.1.15"},
      {"pp_cluster", "1.3.6.1.4.1.34380.1.1.16"},
      {"pp_provisioner", "1.3.6.1.4.1.34380.1.1.17"},
      {"pp_region", "1.3.6.1.4.1.34380.1.1.18"},
      {"pp_datacenter", "1.3.6.1.4.1.34380.1.1.19"},
      {"pp_zone", "1.3.6.1.4.1.34380.1.1.20"},
      {"pp_network", "1.3.6.1.4.1.34380.1.1.21"},
      {"pp_securitypolicy", "1.3.6.1.4.1.34380.1.1.22"},
      {"pp_cloudplatform", "1.3.6.1.4.1.34380.1.1.23"},
      {"pp_apptier", "1.3.6.1.4.1.34380.1.1.24"},
      {"pp_hostname", "1.3.6.1.4.1.34380.1.1.25"},
      {"pp_owner", "1.3.6.1.4.1.34380.1.1.26"},
      {"pp_authorization", "1.3.6.1.4.1.34380.1.3.1"},
      {"pp_auth_role", "1.3.6.1.4.1.34380.1.3.13"},
  };
  return table;
}

// Shared by the table below, IsChallengePassword and the text search in WithoutChallengePassword,
// so that they agree on the OID.
constexpr std::string_view kChallengePasswordOID = "1.2.840.113549.1.9.7";

// Attribute names OpenSSL knows that make sense in a certificate request.
const std::vector<namedOID>& customTable() {
  static const std::vector<namedOID> table = {
      {"challengePassword", kChallengePasswordOID},
      {"unstructuredName", "1.2.840.113549.1.9.2"},
  };
  return table;
}

// The extension arcs the Puppet server signs (its allowed-extension?),
// and the one extension of them it keeps for its own command-line clients.
constexpr std::string_view kSignedArcs[] = {"1.3.6.1.4.1.34380.1.1.", "1.3.6.1.4.1.34380.1.2.",
                                            "1.3.6.1.4.1.34380.1.3."};
constexpr std::string_view kServerOnlyExtension = "1.3.6.1.4.1.34380.1.3.39";
// The attributes the agent writes itself (its PRIVATE_CSR_ATTRIBUTES).
constexpr std::string_view kAgentAttributes[] = {"1.2.840.113549.1.9.14", "1.3.6.1.4.1.311.2.1.14"};

// A dotted OID: at least two arcs, the first 0, 1 or 2, no leading zeros.
bool isDottedOID(std::string_view s) {
  // The shortest form is "1.2". The first arc has to be a single digit followed by a dot ("10.1"
  // fails here), so the loop can start at index 2.
  if (s.size() < 3 || s.size() > 128 || s[0] < '0' || s[0] > '2' || s[1] != '.') return false;
  std::size_t i = 2;
  // With <= a trailing dot is caught: for "1.2." the second round starts at 4, the size, and finds
  // an empty arc. For "1.2" the index goes from 2 to 4, past the size of 3, and the loop ends.
  while (i <= s.size()) {
    std::size_t end = s.find('.', i);
    if (end == std::string_view::npos) end = s.size();
    std::string_view arc = s.substr(i, end - i);
    if (arc.empty() || (arc.size() > 1 && arc[0] == '0')) return false;
    if (!std::all_of(arc.begin(), arc.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    i = end + 1;
  }
  return true;
}

std::string joinNames(const std::vector<std::string_view>& names) {
  std::string out;
  for (auto n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

// The OID a name stands for (the name itself when it is one).
std::string oidOf(std::string_view name, const std::vector<namedOID>& table) {
  // Both spellings of one attribute come out equal, which parseAll relies on. A name that is not
  // in the table is returned as it is.
  for (const auto& e : table) {
    if (e.name == name) return std::string(e.oid);
  }
  return std::string(name);
}

bool isKnown(std::string_view name, const std::vector<namedOID>& table) {
  return std::any_of(table.begin(), table.end(), [&](const namedOID& e) { return e.name == name; });
}

bool isPrintableStringChar(char c) {
  // The ranges are spelled out so that the locale has no say in what counts as a letter. An
  // underscore or "@", for example, is refused.
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view(" '()+,-./:=?").find(c) != std::string_view::npos;
}

constexpr std::string_view kPrintableStringRule =
    "the agent writes custom attributes as an ASN.1 PrintableString, which holds only letters, digits, blanks "
    "and ' ( ) + , - . / : = ?";

Error checkCustomValue(std::string_view what, std::string_view value) {
  // The messages carry `what`, the flag or variable, and not the value, which may be a secret.
  if (value.empty()) return Error("invalid " + std::string(what) + ": the value is empty");
  if (!std::all_of(value.begin(), value.end(), isPrintableStringChar)) {
    return Error("invalid " + std::string(what) + ": " + std::string(kPrintableStringRule));
  }
  return Error();
}

}  // namespace

const std::vector<std::string_view>& ExtensionShortNames() {
  // Built from the table on the first call, so a new table entry shows up here without a second
  // list to maintain.
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> v;
    for (const auto& e : extensionTable()) v.push_back(e.name);
    return v;
  }();
  return names;
}

const std::vector<std::string_view>& CustomAttributeShortNames() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> v;
    for (const auto& e : customTable()) v.push_back(e.name);
    return v;
  }();
  return names;
}

// Matches the short name and the OID, case-sensitively. The argument parser and the YAML functions
// both ask here, so a password given by its OID is treated like one given by name.
bool IsChallengePassword(std::string_view name) {
  return name == "challengePassword" || name == kChallengePasswordOID;
}

Error CheckChallengePassword(std::string_view value) {
  // Checked before checkCustomValue, which would refuse an empty value too, to say that the
  // variable itself is set.
  if (value.empty()) return Error("FENWARDE_CHALLENGE_PASSWORD is set but empty");
  return checkCustomValue("FENWARDE_CHALLENGE_PASSWORD", value);
}

Result<CsrAttribute> ParseExtension(std::string_view arg) {
  // The first "=" splits, so a value may contain more of them: "pp_role=a=b" gives the name
  // pp_role and the value "a=b". An empty name fails further down as unknown.
  auto eq = arg.find('=');
  if (eq == std::string_view::npos) return Fail(Error("invalid --extension " + text::Quote(arg) + ": give NAME=VALUE"));
  CsrAttribute a{std::string(arg.substr(0, eq)), std::string(arg.substr(eq + 1))};
  if (isDottedOID(a.name)) {
    // Each arc ends in a dot, so only whole arcs match: 1.3.6.1.4.1.34380.1.1.99 passes although
    // the table lacks it, while 1.3.6.1.4.1.34380.1.10.5 and the bare arc 1.3.6.1.4.1.34380.1.1 do
    // not.
    bool signable = std::any_of(std::begin(kSignedArcs), std::end(kSignedArcs),
                                [&](std::string_view arc) { return a.name.starts_with(arc); });
    if (!signable || a.name == kServerOnlyExtension) {
      return Fail(Error("invalid --extension name " + text::Quote(a.name) +
                        ": the Puppet server signs only extensions under 1.3.6.1.4.1.34380.1.1 (registered), "
                        "1.3.6.1.4.1.34380.1.2 (private) and 1.3.6.1.4.1.34380.1.3 (authorization, but "
                        "1.3.6.1.4.1.34380.1.3.39)"));
    }
  } else if (!isKnown(a.name, extensionTable())) {
    return Fail(Error("unknown --extension name " + text::Quote(a.name) +
                      ": give a dotted OID or one of the agent's short names: " + joinNames(ExtensionShortNames())));
  }
  std::string what = "--extension " + a.name;
  // Extension values are not held to the PrintableString set of custom attributes: other UTF-8
  // text is accepted as long as it has no control characters.
  if (a.value.empty()) return Fail(Error("invalid " + what + ": the value is empty"));
  if (text::HasControlChar(a.value)) return Fail(Error("invalid " + what + ": the value contains a control character"));
  if (!text::IsValidUTF8(a.value)) return Fail(Error("invalid " + what + ": the value is not UTF-8 text"));
  return a;
}

Result<CsrAttribute> ParseCsrAttribute(std::string_view arg) {
  // The value may be a secret: no error text shows it.
  auto eq = arg.find('=');
  if (eq == std::string_view::npos) return Fail(Error("invalid --csr-attribute: give NAME=VALUE"));
  CsrAttribute a{std::string(arg.substr(0, eq)), std::string(arg.substr(eq + 1))};
  // Has to come before the name checks, which would accept both spellings: the short name is in
  // customTable and the OID is a well-formed one.
  if (IsChallengePassword(a.name)) {
    return Fail(Error("the challenge password is a secret and does not belong on the command line, which every "
                      "user of the host can read (ps): set FENWARDE_CHALLENGE_PASSWORD instead"));
  }
  if (isDottedOID(a.name)) {
    // Apart from these, a dotted OID is accepted under whatever arc it has; kSignedArcs applies to
    // extensions only.
    if (std::find(std::begin(kAgentAttributes), std::end(kAgentAttributes), a.name) != std::end(kAgentAttributes)) {
      return Fail(Error("invalid --csr-attribute name " + text::Quote(a.name) +
                        ": the agent writes this attribute itself (its extension requests)"));
    }
  } else if (!isKnown(a.name, customTable())) {
    return Fail(Error("unknown --csr-attribute name " + text::Quote(a.name) +
                      ": give a dotted OID or one of " + joinNames(CustomAttributeShortNames())));
  }
  if (Error e = checkCustomValue("--csr-attribute " + a.name, a.value)) return Fail(e);
  return a;
}

namespace {

// Parses every argument of one flag into `out`; a name given twice (a short
// name and its OID count as one) is refused.
Error parseAll(const std::vector<std::string>& args, Result<CsrAttribute> (*parse)(std::string_view),
               const std::vector<namedOID>& table, std::string_view flag, std::vector<CsrAttribute>& out) {
  // Holds OIDs rather than names as typed: after "pp_role=a", the argument
  // "1.3.6.1.4.1.34380.1.1.13=b" maps to the same OID and is refused.
  std::vector<std::string> seen;
  for (const auto& arg : args) {
    auto a = parse(arg);
    if (!a) return a.error();
    std::string oid = oidOf(a->name, table);
    if (std::find(seen.begin(), seen.end(), oid) != seen.end()) {
      return Error(std::string(flag) + " " + a->name + " is given twice");
    }
    seen.push_back(oid);
    // On an error `out` keeps what was parsed before it; ParseCsrAttributes then drops the whole
    // result.
    out.push_back(std::move(*a));
  }
  return {};
}

}  // namespace

Result<CsrAttributes> ParseCsrAttributes(const std::vector<std::string>& extensions,
                                         const std::vector<std::string>& customAttributes) {
  CsrAttributes out;
  // Each call has its own list of seen OIDs, so repeats are looked for within one flag, not across
  // the two. When both lists are wrong, the extension error is the one reported.
  if (Error e = parseAll(extensions, ParseExtension, extensionTable(), "--extension", out.extensionRequests)) {
    return Fail(e);
  }
  if (Error e = parseAll(customAttributes, ParseCsrAttribute, customTable(), "--csr-attribute", out.customAttributes)) {
    return Fail(e);
  }
  return out;
}

std::string CsrAttributesYAML(const CsrAttributes& attributes) {
  YAML::Emitter out;
  out << YAML::Comment("Written by fenwarde-install: read by the agent when it asks for its certificate");
  out << YAML::BeginMap;
  auto section = [&](const char* key, const std::vector<CsrAttribute>& list) {
    // An empty section is left out entirely; with both empty, the document is a comment and an
    // empty mapping.
    if (list.empty()) return;
    out << YAML::Key << key << YAML::Value << YAML::BeginMap;
    for (const auto& a : list) {
      // Double quotes make names and values read back as strings, where a plain true or 10 could
      // be taken for another type. Entries keep the order they were given in.
      out << YAML::Key << YAML::DoubleQuoted << a.name << YAML::Value << YAML::DoubleQuoted << a.value;
    }
    out << YAML::EndMap;
  };
  section("custom_attributes", attributes.customAttributes);
  section("extension_requests", attributes.extensionRequests);
  out << YAML::EndMap;
  return std::string(out.c_str()) + "\n";
}

namespace {

// Whether a csr_attributes document's custom attributes hold a challenge
// password.
bool HasChallengePassword(const YAML::Node& doc) {
  // A missing key gives an invalid node, and asking that for its type throws, so the test for
  // !custom has to come before IsMap.
  const YAML::Node custom = doc["custom_attributes"];
  if (!custom || !custom.IsMap()) return false;
  for (const auto& entry : custom) {
    if (entry.first.IsScalar() && IsChallengePassword(entry.first.Scalar())) return true;
  }
  return false;
}

}  // namespace

// No value means there is nothing to change, an empty string means nothing is left once the
// password is gone, and other text is the new content. An error means the text could not be
// handled, and no content is returned.
Result<std::optional<std::string>> WithoutChallengePassword(std::string_view yaml) {
  // Text with neither spelling is left alone without being parsed, so broken YAML is no error in
  // that case.
  if (yaml.find("challengePassword") == std::string_view::npos &&
      yaml.find(kChallengePasswordOID) == std::string_view::npos) {
    return std::optional<std::string>();
  }
  YAML::Node doc;
  try {
    doc = YAML::Load(std::string(yaml));
  } catch (const YAML::Exception& e) {
    // The position only: the text may hold the secret.
    return Fail(Error("not YAML (line " + std::to_string(e.mark.line + 1) + ")"));
  }
  if (!doc.IsMap()) return Fail(Error("not a YAML mapping"));
  // Lookups through a const node do not add the key to the document.
  const YAML::Node& read = doc;
  YAML::Node custom = read["custom_attributes"];
  if (!custom || !custom.IsMap()) return std::optional<std::string>();  // the agent reads none elsewhere
  // The other entries are collected in a new mapping, since the original is still being iterated.
  YAML::Node kept(YAML::NodeType::Map);
  bool found = false;
  for (const auto& entry : custom) {
    if (entry.first.IsScalar() && IsChallengePassword(entry.first.Scalar())) {
      found = true;
    } else {
      kept[entry.first] = entry.second;
    }
  }
  // The words stood somewhere else, such as in a comment or an extension value.
  if (!found) return std::optional<std::string>();

  // `rest` receives the whole document less the password; `plain` receives the same entries in the
  // form CsrAttributesYAML takes. `canonical` stays true as long as `plain` can hold everything in
  // `rest`.
  YAML::Node rest(YAML::NodeType::Map);
  CsrAttributes plain;
  bool canonical = true;
  for (const auto& entry : read) {
    const bool isCustom = entry.first.IsScalar() && entry.first.Scalar() == "custom_attributes";
    YAML::Node value = isCustom ? kept : entry.second;
    // The password was the only custom attribute, so the section goes too instead of staying
    // behind empty.
    if (isCustom && kept.size() == 0) continue;
    rest[entry.first] = value;
    const bool known = entry.first.IsScalar() &&
                       (entry.first.Scalar() == "custom_attributes" || entry.first.Scalar() == "extension_requests");
    if (!known || !value.IsMap()) {
      // `continue` and not a return: `rest` still needs the remaining keys for the emitter below.
      canonical = false;
      continue;
    }
    auto& list = entry.first.Scalar() == "custom_attributes" ? plain.customAttributes : plain.extensionRequests;
    for (const auto& a : value) {
      // A list, a mapping or a null as value does not fit the two strings of a CsrAttribute. The
      // break leaves only this section; the outer loop goes on filling `rest`.
      if (!a.first.IsScalar() || !a.second.IsScalar()) {
        canonical = false;
        break;
      }
      list.push_back({a.first.Scalar(), a.second.Scalar()});
    }
  }
  // For a document that held the challenge password and nothing more, this gives an empty string,
  // distinct from the "nothing to change" results above.
  if (rest.size() == 0) return std::optional<std::string>(std::string());
  // This path quotes every name and value and puts custom_attributes first, whatever the order was
  // before.
  if (canonical) return std::optional<std::string>(CsrAttributesYAML(plain));
  YAML::Emitter out;
  out << rest;
  std::string text = std::string(out.c_str()) + "\n";
  // What the emitter writes of a document it did not make (keys that are not
  // valid UTF-8, say) may read back as another one: such a file is not
  // rewritten, rather than changed into something else.
  bool same = false;
  try {
    YAML::Node back = YAML::Load(text);
    // The text must read back as a mapping with as many top-level keys as `rest` and without a
    // challenge password. If it does not parse at all, `same` stays false and the function fails.
    same = back.IsMap() && back.size() == rest.size() && !HasChallengePassword(back);
  } catch (const YAML::Exception&) {
  }
  if (!same) return Fail(Error("cannot be written back without the challenge password as it is"));
  return std::optional<std::string>(std::move(text));
}

}  // namespace fenwarde::puppet
