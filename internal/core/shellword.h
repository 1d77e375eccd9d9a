// Putting a value from outside the program into a command line as exactly
// one word, for both readers of our command lines: bash (remote-logged runs)
// and the runner's word splitter (local runs).
#pragma once

#include <string>
#include <string_view>

namespace fenwarde {

// True when `value` reads back as itself, one word, without quoting: it is
// not empty and holds only letters, digits and _ - . / : @ % + = ,
bool IsPlainWord(std::string_view value);

// `value` unchanged when it is a plain word; otherwise the value in single
// quotes, each embedded single quote written as '\''. Bash and the word
// splitter both read the result back as the one word `value`. NUL bytes are
// dropped, since no program argument can hold one.
std::string ShellWord(std::string_view value);

}  // namespace fenwarde
