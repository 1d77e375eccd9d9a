// Host names without the C library's name service: c-ares reads /etc/hosts
// and asks the name servers of /etc/resolv.conf itself, so the fully static
// release binary needs no name-service module of the host.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace fenwarde::certs {

// What a test changes; empty means the host's own configuration.
struct ResolverConfig {
  std::vector<std::string> servers;  // "127.0.0.1:5353"
  std::optional<std::vector<std::string>> searchDomains;
  int timeoutMs = 0;
};

// The canonical name of `host`, as getaddrinfo with AI_CANONNAME gives it:
// the host file's first name on the matching line, or the target of the
// last CNAME, or else the name that the DNS answered for, search domains
// tried as resolv.conf says (a name with fewer dots than "ndots" tries the
// search domains first). Nothing when no address is found.
std::optional<std::string> ResolveCanonicalName(const std::string& host, const ResolverConfig& config = {});

}  // namespace fenwarde::certs
