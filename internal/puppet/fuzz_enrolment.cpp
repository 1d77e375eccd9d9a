// Fuzz target: the enrolment's outside input. The first byte chooses the
// parser, the rest is its input: a --extension or --csr-attribute argument
// (a parsed one must come back from the YAML written for the agent as it
// went in), a --ca-fingerprint (a parsed one is in the agent's form), a CA
// bundle from the server or a file (a parsed one reads back from its PEM
// form as the same certificates). (puppet.conf is fuzzed with the agent
// detection's readers.)
#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/certs/cabundle.h"
#include "internal/core/text.h"
#include "internal/puppet/csrattributes.h"

namespace {

void roundTrip(const fenwarde::puppet::CsrAttribute& a, bool extension) {
  if (a.name.empty() || a.value.empty() || fenwarde::text::HasControlChar(a.value)) std::abort();
  fenwarde::puppet::CsrAttributes attrs;
  (extension ? attrs.extensionRequests : attrs.customAttributes).push_back(a);
  YAML::Node doc = YAML::Load(fenwarde::puppet::CsrAttributesYAML(attrs));
  const char* key = extension ? "extension_requests" : "custom_attributes";
  if (doc.size() != 1 || doc[key].size() != 1 || doc[key][a.name].as<std::string>() != a.value) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 8192) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      if (auto a = fenwarde::puppet::ParseExtension(in)) roundTrip(*a, true);
      break;
    case 1:
      if (auto a = fenwarde::puppet::ParseCsrAttribute(in)) roundTrip(*a, false);
      break;
    case 2:
      if (auto f = fenwarde::certs::ParseSHA256Fingerprint(in); f && f->size() != 95) std::abort();
      break;
    default:
      if (auto b = fenwarde::certs::ParseCABundle(in)) {
        auto again = fenwarde::certs::ParseCABundle(b->PEM());
        if (!again || again->certificates != b->certificates) std::abort();
      }
  }
  return 0;
}
