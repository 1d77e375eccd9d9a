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
  std::string port;        // the authority's port, when it names one
};

// Reads the setting the way a URL parser does: a host exists only after
// "//" ("scheme://host..." or "//host..."); a bare name is a path; a
// setting that cannot be a URL (control characters, an invalid port or
// bracket) does not parse.
ServerURL ParseServerURL(std::string_view setting);

// Where the agent finds its server: the host name to write into its
// configuration and the port, when the setting names one (1 to 65535).
struct ServerAddress {
  std::string host;
  int port = 0;  // 0: none given
};

// The URL's host name and port when the setting is a URL with a host;
// "host:port" and "[v6]:port" without a scheme give their host and port
// too; anything else is the host as it stands, without a port.
ServerAddress ParseServerAddress(std::string_view setting);

// The host name to write into the agent's configuration.
std::string ServerHost(std::string_view setting);

// The port the agent talks to: the one the setting names, else 443.
int ServerPort(std::string_view setting);

// The base address of the server probe: the setting itself when it has a
// scheme and a host, else "https://" and the setting.
std::string ProbeBase(std::string_view setting);

}  // namespace fenwarde::puppet
