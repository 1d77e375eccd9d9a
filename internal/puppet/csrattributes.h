// What the agent puts into its certificate request besides its name: the
// extension requests the server copies into the certificate (pp_role,
// pp_environment...) and the custom attributes an autosign policy reads and
// the server then discards (challengePassword). The agent reads them from
// csr_attributes.yaml when it makes its request.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"

namespace fenwarde::puppet {

struct CsrAttribute {
  std::string name;  // a short name the agent knows, or a dotted OID
  std::string value;
};

struct CsrAttributes {
  std::vector<CsrAttribute> customAttributes;
  std::vector<CsrAttribute> extensionRequests;
  bool empty() const { return customAttributes.empty() && extensionRequests.empty(); }
};

// The agent's short names of certificate extensions (its OID table, the
// names that stand for one extension), in the table's order.
const std::vector<std::string_view>& ExtensionShortNames();
// The short names of custom attributes the agent knows.
const std::vector<std::string_view>& CustomAttributeShortNames();

// --extension NAME=VALUE: NAME a short name of ExtensionShortNames or a
// dotted OID under one of the arcs the Puppet server signs; VALUE UTF-8
// text without control characters. Errors name the flag and the name, never
// the value.
Result<CsrAttribute> ParseExtension(std::string_view arg);
// --csr-attribute NAME=VALUE: NAME a short name of CustomAttributeShortNames
// or a dotted OID other than the ones the agent writes itself; VALUE what
// an ASN.1 PrintableString holds (the agent's encoding). The challenge
// password is refused here: it belongs in FENWARDE_CHALLENGE_PASSWORD.
Result<CsrAttribute> ParseCsrAttribute(std::string_view arg);
// Whether a custom attribute name stands for the challenge password.
bool IsChallengePassword(std::string_view name);
// Checks the value of FENWARDE_CHALLENGE_PASSWORD without ever naming it.
Error CheckChallengePassword(std::string_view value);

// Both lists of the command line, checked one by one and against each
// other: a name given twice (a short name and its OID count as one) is
// refused.
Result<CsrAttributes> ParseCsrAttributes(const std::vector<std::string>& extensions,
                                         const std::vector<std::string>& customAttributes);

// The content of csr_attributes.yaml: a YAML mapping with
// "custom_attributes" and "extension_requests" (each only when not empty),
// every name and value a double-quoted string.
std::string CsrAttributesYAML(const CsrAttributes& attributes);

// The text of a csr_attributes.yaml without its challenge password
// (challengePassword or its OID among the custom attributes): nothing when
// the text holds none (nothing to change), the empty text when nothing else
// is left (the file goes), else the new content, in the form
// CsrAttributesYAML writes when every entry is a plain value. Errors, which
// never quote the text: not YAML, or not a mapping.
Result<std::optional<std::string>> WithoutChallengePassword(std::string_view yaml);

}  // namespace fenwarde::puppet
