// Host names without the C library's name service: c-ares reads /etc/hosts
// and asks the name servers of /etc/resolv.conf itself, so the fully static
// release binary needs no name-service module of the host.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fenwarde::certs {

// What a test changes; empty means the host's own configuration.
struct ResolverConfig {
  std::vector<std::string> servers;  // "127.0.0.1:5353"
  std::optional<std::vector<std::string>> searchDomains;
  int timeoutMs = 0;
  // Read instead of /etc/hosts. Tests only: it is handed to c-ares through
  // the environment (CARES_HOSTS) for the length of the lookup.
  std::string hostsFile;
};

// The canonical name of `host`, as getaddrinfo with AI_CANONNAME gives it
// under "hosts: files dns": first the host file, for the name as it is
// (the first name of the matching line); then the DNS, search domains tried
// as resolv.conf says (a name with fewer dots than "ndots" tries the search
// domains first): the target of the last CNAME, or else the name that the
// DNS answered for. A name from the DNS must be a host name (letters,
// digits, hyphens and dots), or it is not taken. Nothing when no address is
// found.
std::optional<std::string> ResolveCanonicalName(const std::string& host, const ResolverConfig& config = {});

// Letters, digits, hyphens and dots, and not empty.
bool IsHostName(std::string_view name);

}  // namespace fenwarde::certs
