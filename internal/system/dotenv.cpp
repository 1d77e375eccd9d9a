/*
 * Turns .env-style text into an ordered list of pairs in one forward pass over a copy of the
 * input. Each turn of the main loop skips blanks and comments, reads a key, then a quoted or
 * unquoted value, and stores the pair. Double-quoted text goes through escape handling and then
 * reference expansion, unquoted text through expansion alone, single-quoted text through neither.
 * One map holds the values that references read, another the place of each key in the result. The
 * first error ends the parse without a partial list.
 */
#include "internal/system/dotenv.h"

#include <algorithm>
#include <cstddef>
#include <map>
#include <string>

#include "internal/core/text.h"

namespace fenwarde::system {
namespace {

// A line feed is left out because it ends a statement: with it, "A=" before a line "B=2" would
// take "B=2" as its value.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }
bool isSpaceOrLF(char c) { return isSpace(c) || c == '\n'; }
bool isKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}
// Narrower than isKeyChar: "$Ab" refers to A and is followed by a plain "b", and a key with
// lower-case letters or dots can be set but not referenced.
bool isRefChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

std::string_view lineFrom(std::string_view s, std::size_t i) {
  std::size_t end = s.find('\n', i);
  return s.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
}

// The character at s[i] for an error text: the whole UTF-8 sequence, or
// the single byte when it is not valid UTF-8.
std::string quotedCharAt(std::string_view s, std::size_t i) {
  text::Rune r = text::DecodeRune(s, i);
  return text::Quote(s.substr(i, r.valid ? r.size : 1));
}

// In a double-quoted value: \n and \r become a line feed and a carriage
// return; a backslash before any other character except "$" is dropped.
std::string expandEscapes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t k = 0; k < s.size(); ++k) {
    // A backslash that ends the text has nothing to escape and is kept.
    if (s[k] != '\\' || k + 1 >= s.size()) {
      out += s[k];
      continue;
    }
    char c = s[++k];
    if (c == 'n') {
      out += '\n';
    } else if (c == 'r') {
      out += '\r';
    } else if (c == '$') {
      out += "\\$";  // for expandReferences
    } else {
      out += c;
    }
  }
  return out;
}

Error tooLong(std::string_view key) {
  return Error("the value of " + std::string(key) + " expands beyond " + std::to_string(kMaxDotEnvValue / 1024) +
               " KiB");
}

// Replaces $NAME and ${NAME} by the value NAME got earlier in the text, or
// by nothing; "\$" gives a "$" that is not a reference. The result is at
// most kMaxDotEnvValue bytes long, or the error names `key`.
fenwarde::Result<std::string> expandReferences(std::string_view key, std::string_view s,
                                               const std::map<std::string, std::string, std::less<>>& seen) {
  std::string out;
  out.reserve(std::min(s.size(), kMaxDotEnvValue));
  std::size_t k = 0;
  while (k < s.size()) {
    if (s[k] == '\\' && k + 1 < s.size() && s[k + 1] == '$') {
      if (out.size() >= kMaxDotEnvValue) return Fail(tooLong(key));
      out += '$';
      k += 2;
      continue;
    }
    if (s[k] != '$') {
      if (out.size() >= kMaxDotEnvValue) return Fail(tooLong(key));
      out += s[k++];
      continue;
    }
    std::size_t nameStart = k + 1;
    bool braced = nameStart < s.size() && s[nameStart] == '{';
    if (braced) ++nameStart;
    std::size_t nameEnd = nameStart;
    while (nameEnd < s.size() && isRefChar(s[nameEnd])) ++nameEnd;
    // Without a name or the closing brace the "$" is plain text. Only that one character is
    // consumed, so "${A" comes out whole through the branch above.
    if (nameEnd == nameStart || (braced && (nameEnd >= s.size() || s[nameEnd] != '}'))) {
      if (out.size() >= kMaxDotEnvValue) return Fail(tooLong(key));
      out += s[k++];
      continue;
    }
    if (auto it = seen.find(s.substr(nameStart, nameEnd - nameStart)); it != seen.end()) {
      // out never exceeds the limit, so the subtraction cannot wrap. The inserted value is not
      // scanned again, so a "$" inside it stays plain.
      if (it->second.size() > kMaxDotEnvValue - out.size()) return Fail(tooLong(key));
      out += it->second;
    }
    k = braced ? nameEnd + 1 : nameEnd;
  }
  return out;
}

}  // namespace

fenwarde::Result<EnvPairs> ParseDotEnv(std::string_view input) {
  std::string src;
  src.reserve(input.size());
  for (std::size_t k = 0; k < input.size(); ++k) {
    // Only the pair is folded; a lone carriage return stays and later ends an unquoted value.
    if (input[k] == '\r' && k + 1 < input.size() && input[k + 1] == '\n') continue;
    src += input[k];
  }
  const std::string_view s = src;
  const std::size_t n = s.size();

  EnvPairs pairs;
  std::map<std::string, std::string, std::less<>> seen;  // values so far, for references
  std::map<std::string, std::size_t, std::less<>> index;  // key -> position in pairs
  std::size_t total = 0;  // bytes of every value so far, overwritten ones included

  std::size_t i = 0;
  for (;;) {
    while (i < n && isSpaceOrLF(s[i])) ++i;
    if (i >= n) break;
    if (s[i] == '#') {
      while (i < n && s[i] != '\n') ++i;
      continue;
    }
    // The blank is required, so "export=1" and "exported=1" are ordinary keys.
    if (s.substr(i).starts_with("export") && i + 6 < n && isSpace(s[i + 6])) {
      i += 6;
      while (i < n && isSpace(s[i])) ++i;
    }

    // The key, up to "=" or ":"; blanks around it are ignored.
    const std::size_t keyStart = i;
    std::size_t keyEnd = i;
    std::size_t blankAfterKey = std::string_view::npos;
    for (;;) {
      if (i >= n) {
        // Reached when the text ends right after "export" and its blanks.
        if (keyEnd == keyStart) return Fail(Error("zero length string"));
        return Fail(Error("missing \"=\" after variable name near " + text::Quote(lineFrom(s, keyStart))));
      }
      char c = s[i];
      if (c == '=' || c == ':') break;
      if (isSpace(c)) {
        if (keyEnd > keyStart && blankAfterKey == std::string_view::npos) blankAfterKey = i;
        ++i;
        continue;
      }
      if (!isKeyChar(c) || blankAfterKey != std::string_view::npos) {
        // In "A B=1" the B is a valid key character, so the blank before it is what the error
        // names.
        std::size_t bad = isKeyChar(c) ? blankAfterKey : i;
        return Fail(Error("unexpected character " + quotedCharAt(s, bad) + " in variable name near " +
                          text::Quote(lineFrom(s, keyStart))));
      }
      keyEnd = ++i;
    }
    if (keyEnd == keyStart) return Fail(Error("zero length string"));
    std::string key(s.substr(keyStart, keyEnd - keyStart));
    ++i;  // "=" or ":"

    // The value.
    while (i < n && isSpace(s[i])) ++i;
    std::string value;
    if (i < n && (s[i] == '"' || s[i] == '\'')) {
      const char q = s[i];
      // Starts at i + 1, so s[j - 1] is at first the opening quote and "" ends at once. A line
      // feed does not stop the search: quoted values may span lines.
      std::size_t j = i + 1;
      while (j < n && !(s[j] == q && s[j - 1] != '\\')) ++j;
      if (j >= n) return Fail(Error("unterminated quoted value " + std::string(lineFrom(s, i))));
      std::string_view content = s.substr(i + 1, j - i - 1);
      if (q == '"') {
        auto expanded = expandReferences(key, expandEscapes(content), seen);
        if (!expanded) return Fail(expanded.error());
        value = std::move(*expanded);
      } else {
        value = std::string(content);
      }
      // The rest of the line is read as a new statement, so a comment or another KEY=VALUE may
      // follow the closing quote.
      i = j + 1;
    } else {
      std::size_t end = i;
      while (end < n && s[end] != '\n' && s[end] != '\r') ++end;
      std::string_view line = s.substr(i, end - i);
      // An inline comment: the last "#" that follows a blank.
      for (std::size_t k = line.size(); k-- > 1;) {
        // "a #b #c" becomes "a #b". Index 0 is not tested, so the value of "A=#x" is "#x".
        if (line[k] == '#' && isSpace(line[k - 1])) {
          line = line.substr(0, k);
          break;
        }
      }
      while (!line.empty() && isSpace(line.front())) line.remove_prefix(1);
      while (!line.empty() && isSpace(line.back())) line.remove_suffix(1);
      auto expanded = expandReferences(key, line, seen);
      if (!expanded) return Fail(expanded.error());
      value = std::move(*expanded);
      i = end;
    }

    // total never exceeds kMaxDotEnvTotal, so this subtraction cannot wrap either.
    if (value.size() > kMaxDotEnvTotal - total) {
      return Fail(Error("the values together expand beyond " + std::to_string(kMaxDotEnvTotal / (1024 * 1024)) +
                        " MiB at the value of " + key));
    }
    total += value.size();

    // Copied before the value is moved below. With A=1, B=$A, A=3 the result is A=3, B=1: A keeps
    // its first place, and B keeps what A held then.
    seen[key] = value;
    if (auto it = index.find(key); it != index.end()) {
      pairs[it->second].second = std::move(value);
    } else {
      // The position must be taken, and the key copied, before the next line grows pairs and moves
      // the key away.
      index.emplace(key, pairs.size());
      pairs.emplace_back(std::move(key), std::move(value));
    }
  }
  return pairs;
}

}  // namespace fenwarde::system
