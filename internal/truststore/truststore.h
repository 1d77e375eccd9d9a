// Where the system's trusted CA certificates are, on every supported
// distribution, so that a statically linked binary verifies servers the same
// way the host's own tools do.
#pragma once

#include <string>
#include <vector>

#include "internal/core/error.h"

namespace fenwarde::truststore {

struct Location {
  std::string file;  // a PEM bundle, or empty
  std::string dir;   // a hashed certificate directory, or empty
};

// The bundle files and directories looked for, in order: Debian and Ubuntu,
// the Red Hat family, SLES, OpenWrt-based systems (Turris OS).
const std::vector<std::string>& KnownFiles();
const std::vector<std::string>& KnownDirs();

// SSL_CERT_FILE and SSL_CERT_DIR win when set and non-empty; otherwise the
// first existing known file and the first existing known directory.
Location Find();

// The trusted roots as PEM text: the bundle file, or else every regular file
// of the directory that holds a PEM certificate, concatenated.
Result<std::string> LoadPEM();

}  // namespace fenwarde::truststore
