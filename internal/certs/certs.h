// Certname resolution: the name under which the agent's certificate is
// issued and by which the management API knows the host.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "internal/core/error.h"

namespace fenwarde::certs {

inline constexpr const char* kPrivateKeyDir = "/etc/puppetlabs/puppet/ssl/private_keys";

// Where the sources of a certname are read from; the defaults are the real
// ones, tests substitute their own.
struct Sources {
  std::string privateKeyDir = kPrivateKeyDir;
  // The machine's host name.
  std::function<Result<std::string>()> hostname;
  // The canonical name of a host name through the system resolver, or
  // nothing when the lookup fails.
  std::function<std::optional<std::string>(const std::string&)> canonicalName;
};
Sources DefaultSources();

// PUPPETCERT's certificate (when the variable is present, even empty), else
// the agent's private-key file name, else `given`, else the host's FQDN.
std::string GetCertname(const std::string& given, const Sources& sources = DefaultSources());

// The subject common name of the first PEM block of the file (the last CN
// where there are several), or "" after logging the failure.
std::string GetCommonNameFromCertFile(const std::string& path);

std::string getCertnameFromPrivateKey(const std::string& dir = kPrivateKeyDir);

std::string getHostnameFQDN(const Sources& sources = DefaultSources());

// The second dot-separated label of a certname, or "" for a single label.
std::string GetCustomerID(const std::string& certname);

}  // namespace fenwarde::certs
