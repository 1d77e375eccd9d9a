// Which proxy the installer's own connections to the operator take: the
// management API, the package download and the log stream follow one rule,
// the standard variables as libcurl reads them for https. libcurl applies it
// to the HTTPS requests itself; the log stream (gRPC, which reads the
// variables by rules of its own) is given the proxy this rule names.
#pragma once

#include <string>
#include <string_view>

namespace fenwarde::httpx {

// The proxy for an https connection to `host` (a host name or an address,
// without brackets), as libcurl chooses it: https_proxy, else HTTPS_PROXY,
// else all_proxy, else ALL_PROXY (the first that is set and not empty);
// none when no_proxy (else NO_PROXY) exempts the host. The variable's value
// as it stands, credentials included; empty: direct.
std::string EnvironmentProxy(std::string_view host);

// Whether a no_proxy list exempts `host`, as libcurl reads it: the list "*"
// exempts every host; entries are separated by commas or blanks; a host
// name matches an entry that is the name itself or one of its parent
// domains (case-insensitive, a leading or trailing dot of the entry and a
// trailing dot of the name ignored: ".example.com" and "example.com" both
// exempt www.example.com, neither exempts badexample.com); an address
// matches an entry that is the same address or a network holding it
// ("10.0.0.0/8", "fd00::/8").
bool NoProxyExempts(std::string_view list, std::string_view host);

// The name of the variable EnvironmentProxy took its proxy from, or "" when
// none is set (whatever no_proxy says).
std::string EnvironmentProxyVariable();

}  // namespace fenwarde::httpx
