// How the agent server setting is read: a bare host name, "host:port", or a
// URL with a scheme and an authority (https://host:8140, https://[::1]).
#pragma once

#include <string>
#include <string_view>

namespace fenwarde::puppet {

struct ServerURL {
  bool parsed = false;     // the setting reads as a URL at all
  std::string scheme;      // before "://", when there is an authority
  bool hasAuthority = false;
  std::string hostname;    // without brackets, port and user information
};

// Reads the setting the way a URL parser does: a host exists only after
// "//" ("scheme://host..." or "//host..."); a bare name is a path; a
// setting that cannot be a URL (control characters, an invalid port or
// bracket) does not parse.
ServerURL ParseServerURL(std::string_view setting);

// The host name to write into the agent's configuration: the URL's host
// name when the setting has one, else the setting as it stands.
std::string ServerHost(std::string_view setting);

// The base address of the server probe: the setting itself when it has a
// scheme and a host, else "https://" and the setting.
std::string ProbeBase(std::string_view setting);

}  // namespace fenwarde::puppet
