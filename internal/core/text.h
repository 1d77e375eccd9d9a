// Small text helpers shared by several packages: UTF-8 decoding and the
// Go-style quoting (%q) that some of the program's fixed texts use.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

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

// The text without its control characters: ASCII controls (below 0x20, and
// 0x7f), C1 controls (U+0080 to U+009F) and invalid UTF-8 bytes are dropped.
// For names taken from outside (a process name) before they are drawn on a
// terminal or sent anywhere.
std::string StripControlChars(std::string_view s);

// A URL as the program shows it anywhere (records, errors, the terminal, the
// log server): without its user information, query and fragment.
// "https://user:secret@mirror.example/pub?k=v#f" -> "https://mirror.example/pub".
// A text without "://" keeps everything before its first "?" or "#".
std::string RedactURL(std::string_view url);

// Overwrites every byte the string holds (its whole capacity) with zeros and
// empties it: for a secret whose last use has passed.
void Wipe(std::string& s);

// Whether the URL carries user information ("user:secret@") in its authority.
bool HasUserInfo(std::string_view url);

// The lines of a text, without their line feeds (a last line without one
// counts; none after a final line feed).
std::vector<std::string_view> Lines(std::string_view text);
// Without the blanks, tabs and carriage returns at either end.
std::string_view Trim(std::string_view s);

}  // namespace fenwarde::text
