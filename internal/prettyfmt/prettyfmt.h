// The colour formatters of every line meant for the person at the terminal.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace fenwarde::prettyfmt {

// The colour rule: off when NO_COLOR is non-empty, TERM is exactly "dumb" or
// standard output is not a terminal.
bool ColorEnabledFor(const std::optional<std::string>& noColor, const std::optional<std::string>& term,
                     bool stdoutIsTerminal);

// The decision for this process, taken once on first use from the
// environment and standard output.
bool ColorEnabled();

std::string Red(std::string_view s);
std::string Green(std::string_view s);
std::string Yellow(std::string_view s);
std::string Blue(std::string_view s);
std::string White(std::string_view s);

}  // namespace fenwarde::prettyfmt
