// The word splitter of the command runner: turns one command line into the
// program name and its arguments by the rules of a POSIX shell for the words
// of a simple command, without running a shell.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"

namespace fenwarde::shell {

// Reads a variable: its value, or nothing when it is unset.
using VarLookup = std::function<std::optional<std::string>(std::string_view)>;

// Splits `line` into words, reading variables from the process environment
// at the time of the call.
//
// Done: blanks and line feeds separate words; single quotes, double quotes,
// $'...' and backslash escapes; comments ("#" at the start of a word);
// parameter expansion ($NAME, ${NAME}, ${#NAME}, ${NAME:-w} ${NAME-w}
// ${NAME:=w} ${NAME=w} ${NAME:+w} ${NAME+w} ${NAME:?w} ${NAME?w} ${NAME#p}
// ${NAME##p} ${NAME%p} ${NAME%%p}); field splitting of unquoted expansions at
// blanks (space, tab, line feed; IFS is not read); arithmetic expansion
// $((...)) on signed 64-bit integers; brace expansion (a{b,c}, {1..9},
// {a..e}, with a step); tilde expansion of a leading "~" to $HOME.
//
// Not done: file-name patterns stay literal. ${NAME:=w} assigns only for the
// rest of this line, never in the process environment. Positional and
// special parameters ($1, $@, $$, ...) are empty, except $# and $? which
// are 0. "~user" stays literal.
//
// Refused with an error: command substitution ("unexpected command
// substitution at L:C"), every operator ("L:C: | is not a valid word"),
// unterminated quotes and expansions, NUL bytes, arithmetic faults, and
// ${NAME:?w} on an unset variable. A line may yield no word at all.
fenwarde::Result<std::vector<std::string>> SplitWords(std::string_view line);

// The same with an explicit source of variables (tests, fuzzing).
fenwarde::Result<std::vector<std::string>> SplitWords(std::string_view line, const VarLookup& lookup);

}  // namespace fenwarde::shell
