// The reader of .env-style files such as /etc/os-release.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/error.h"

namespace fenwarde::system {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// Parses .env-style text: KEY=VALUE or KEY: VALUE statements, an optional
// "export" word, "#" comments, single-quoted (literal) and double-quoted
// values (\n and \r escapes, other backslashes dropped), unquoted values
// ending at the line with an inline " #" comment cut off, and $NAME /
// ${NAME} references to keys set earlier in the same text (\$ keeps one as
// written). Carriage-return/line-feed pairs count as line feeds.
//
// The result lists each key once, in the order first seen, with the value
// of its last statement. Nothing is read from the process environment.
fenwarde::Result<EnvPairs> ParseDotEnv(std::string_view text);

}  // namespace fenwarde::system
