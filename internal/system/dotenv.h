// The reader of .env-style files such as /etc/os-release.
#pragma once

#include <cstddef>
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
//
// References can make a short text grow without end (B=$A$A$A$A,
// C=$B$B$B$B, ...), so an expanded value longer than kMaxDotEnvValue is an
// error ("the value of B expands beyond 64 KiB"), and so are values that
// together, every statement counted, come to more than kMaxDotEnvTotal.
fenwarde::Result<EnvPairs> ParseDotEnv(std::string_view text);

inline constexpr std::size_t kMaxDotEnvValue = 64 * 1024;
inline constexpr std::size_t kMaxDotEnvTotal = 1024 * 1024;

}  // namespace fenwarde::system
