// Small text helpers shared by several packages: UTF-8 decoding and the
// Go-style quoting (%q) that some of the program's fixed texts use.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace fenwarde::text {

struct Rune {
  char32_t value;    // U+FFFD for an invalid sequence
  std::size_t size;  // bytes taken, at least 1
  bool valid;
};

// Decodes the UTF-8 sequence that starts at s[pos] (pos < s.size()).
// Overlong forms, surrogates and values above U+10FFFF are invalid; an
// invalid sequence takes one byte.
Rune DecodeRune(std::string_view s, std::size_t pos);

// Appends the UTF-8 encoding of r.
void AppendRune(std::string& out, char32_t r);

bool IsValidUTF8(std::string_view s);

// Whether the character is printable in the sense of Go's unicode.IsPrint:
// letters, marks, numbers, punctuation, symbols and the ASCII space. Control
// and format characters, separators other than the space, private-use
// characters and non-characters are not.
bool IsPrint(char32_t r);

// Go's %q of a string: double quotes; \a \b \f \n \r \t \v \\ \"; other
// control bytes and invalid bytes as \xNN; other non-printable characters as
// \uNNNN or \UNNNNNNNN; printable characters, non-ASCII included, as they are.
std::string Quote(std::string_view s);

// Appends `s` as a JSON string, quotes included: \" \\ \n \r \t \b \f,
// other control characters as \u00XX, invalid UTF-8 bytes as \ufffd, U+2028
// and U+2029 escaped; with escapeHTML also <, > and & (as \u003c and so on).
void AppendJSONString(std::string& out, std::string_view s, bool escapeHTML);

// Whether the text holds an ASCII control character (below 0x20, or 0x7f).
bool HasControlChar(std::string_view s);

}  // namespace fenwarde::text
