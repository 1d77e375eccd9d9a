#include "internal/shell/words.h"

#include <cctype>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "internal/core/env.h"
#include "internal/core/text.h"

namespace fenwarde::shell {
namespace {

// Limits that keep hostile lines from exhausting the stack or the memory.
constexpr int kMaxNesting = 100;                  // ${ ${ $(( ... nesting while parsing
constexpr int kMaxBraceDepth = 128;               // brace expansion recursion
constexpr std::size_t kMaxWords = 4096;          // words of one line
constexpr int kMaxArithDepth = 200;               // nested subexpressions (about 3 per parenthesis)
constexpr int kMaxArithVarDepth = 16;             // variables whose value is an expression

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }
bool isOpChar(char c) { return c == '|' || c == '&' || c == ';' || c == '<' || c == '>' || c == '(' || c == ')'; }
bool isNameStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool isNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isSpecialParam(char c) {
  return c == '@' || c == '*' || c == '#' || c == '?' || c == '$' || c == '!' || c == '-';
}

// "line:column" of a byte offset, both counted from 1.
std::string posText(std::string_view s, std::size_t off) {
  std::size_t line = 1, lineStart = 0;
  for (std::size_t i = 0; i < off && i < s.size(); ++i) {
    if (s[i] == '\n') {
      ++line;
      lineStart = i + 1;
    }
  }
  return std::to_string(line) + ":" + std::to_string(off - lineStart + 1);
}

// ---------------------------------------------------------------------------
// Syntax tree of a word.

enum class Kind : std::uint8_t {
  Char,      // one byte of text
  Quoted,    // '...', "...", $'...': marks that the word exists even if empty
  Param,     // $NAME, ${...}
  Arith,     // $((...))
  CmdSubst,  // $(...), `...`: refused when expanded
};

struct Payload;

struct Node {
  Kind kind = Kind::Char;
  char c = 0;
  // For Char: unquoted and unescaped, so it can take part in brace, tilde
  // and pattern syntax.
  bool active = false;
  std::shared_ptr<const Payload> p;
};
using Word = std::vector<Node>;

struct Payload {
  Word children;        // Quoted: content; Param: operand; Arith: expression
  std::string name;     // Param
  std::string op;       // Param: "", "-", ":-", "=", ":=", "+", ":+", "?", ":?", "#", "##", "%", "%%"
  bool length = false;  // Param: ${#NAME}
  std::size_t pos = 0;  // offset of the "$" or "`" in the line
};

Node charNode(char c, bool active) {
  Node n;
  n.c = c;
  n.active = active;
  return n;
}

Node groupNode(Kind kind, Payload p) {
  Node n;
  n.kind = kind;
  n.p = std::make_shared<const Payload>(std::move(p));
  return n;
}

// ---------------------------------------------------------------------------
// Parser: line -> words.

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Error Parse(std::vector<Word>& out) {
    for (;;) {
      while (i_ < s_.size()) {
        if (isBlank(s_[i_])) {
          ++i_;
        } else if (s_[i_] == '\\' && i_ + 1 < s_.size() && s_[i_ + 1] == '\n') {
          i_ += 2;
        } else {
          break;
        }
      }
      if (i_ >= s_.size()) return {};
      char c = s_[i_];
      if (c == '#') {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
        continue;
      }
      if (isOpChar(c)) return errAt(i_, opAt(i_) + " is not a valid word");
      Word w;
      if (Error err = parseWord(w)) return err;
      out.push_back(std::move(w));
    }
  }

 private:
  Error errAt(std::size_t off, std::string_view msg) const {
    return Error(posText(s_, off) + ": " + std::string(msg));
  }

  std::string opAt(std::size_t i) const {
    static constexpr std::string_view kOps[] = {"<<<", "<<-", ";;&", "&>>", "||", "|&", "&&", ";;", ";&",
                                                "<<",  ">>",  "<&",  ">&",  "<>", ">|", "&>", "<(", ">(",
                                                "|",   "&",   ";",   "<",   ">",  "(",  ")"};
    std::string_view rest = s_.substr(i);
    for (std::string_view op : kOps) {
      if (rest.starts_with(op)) return std::string(op);
    }
    return std::string(1, s_[i]);
  }

  // An unquoted word at the top level: ends at a blank or an operator.
  Error parseWord(Word& w) {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (isBlank(c) || isOpChar(c)) break;
      Error err;
      switch (c) {
        case '\\':
          if (i_ + 1 >= s_.size()) {
            w.push_back(charNode('\\', false));
            ++i_;
          } else if (s_[i_ + 1] == '\n') {
            i_ += 2;
          } else {
            w.push_back(charNode(s_[i_ + 1], false));
            i_ += 2;
          }
          break;
        case '\'':
          err = parseSingle(w);
          break;
        case '"':
          err = parseDouble(w);
          break;
        case '`':
          err = parseBackquote(w);
          break;
        case '$':
          err = parseDollar(w, false);
          break;
        default:
          w.push_back(charNode(c, true));
          ++i_;
      }
      if (err) return err;
    }
    return {};
  }

  // At "'": literal text up to the next "'".
  Error parseSingle(Word& w) {
    std::size_t start = i_;
    std::size_t end = s_.find('\'', start + 1);
    if (end == std::string_view::npos) return errAt(start, "reached EOF without closing quote '");
    Payload p;
    p.pos = start;
    for (std::size_t k = start + 1; k < end; ++k) p.children.push_back(charNode(s_[k], false));
    w.push_back(groupNode(Kind::Quoted, std::move(p)));
    i_ = end + 1;
    return {};
  }

  // At '"': text with parameter and arithmetic expansion, as one word.
  Error parseDouble(Word& w) {
    std::size_t start = i_;
    ++i_;
    Payload p;
    p.pos = start;
    for (;;) {
      if (i_ >= s_.size()) return errAt(start, "reached EOF without closing quote \"");
      char c = s_[i_];
      if (c == '"') {
        ++i_;
        break;
      }
      Error err;
      switch (c) {
        case '\\':
          escapeInDouble(p.children, "$`\"\\");
          break;
        case '$':
          err = parseDollar(p.children, true);
          break;
        case '`':
          err = parseBackquote(p.children);
          break;
        default:
          p.children.push_back(charNode(c, false));
          ++i_;
      }
      if (err) return err;
    }
    w.push_back(groupNode(Kind::Quoted, std::move(p)));
    return {};
  }

  // At a backslash in double-quote context: it escapes only `special` and a
  // line feed (removed with it); elsewhere it stays.
  void escapeInDouble(Word& w, std::string_view special) {
    if (i_ + 1 < s_.size() && s_[i_ + 1] == '\n') {
      i_ += 2;
    } else if (i_ + 1 < s_.size() && special.find(s_[i_ + 1]) != std::string_view::npos) {
      w.push_back(charNode(s_[i_ + 1], false));
      i_ += 2;
    } else {
      w.push_back(charNode('\\', false));
      ++i_;
    }
  }

  // At "`": a command substitution up to the next unescaped "`".
  Error parseBackquote(Word& w) {
    std::size_t start = i_;
    std::size_t k = start + 1;
    while (k < s_.size() && s_[k] != '`') k += (s_[k] == '\\') ? 2 : 1;
    if (k >= s_.size()) return errAt(start, "reached EOF without closing quote `");
    Payload p;
    p.pos = start;
    w.push_back(groupNode(Kind::CmdSubst, std::move(p)));
    i_ = k + 1;
    return {};
  }

  // At "$(": skips to the matching ")" and records a command substitution.
  Error parseCmdSubst(Word& w) {
    std::size_t start = i_;
    std::size_t k = start + 2;
    int depth = 1;
    while (k < s_.size()) {
      char c = s_[k];
      if (c == '\\') {
        k += 2;
        continue;
      }
      if (c == '\'' || c == '"' || c == '`') {
        std::size_t j = k + 1;
        while (j < s_.size() && s_[j] != c) j += (c != '\'' && s_[j] == '\\') ? 2 : 1;
        k = j + 1;
        continue;
      }
      if (c == '(') ++depth;
      if (c == ')' && --depth == 0) break;
      ++k;
    }
    if (k >= s_.size()) return errAt(start, "reached EOF without matching ( with )");
    Payload p;
    p.pos = start;
    w.push_back(groupNode(Kind::CmdSubst, std::move(p)));
    i_ = k + 1;
    return {};
  }

  struct DepthGuard {
    int& d;
    explicit DepthGuard(int& depth) : d(depth) { ++d; }
    ~DepthGuard() { --d; }
  };

  // At "$".
  Error parseDollar(Word& w, bool inDouble) {
    DepthGuard guard(depth_);
    if (depth_ > kMaxNesting) return errAt(i_, "expansions nested too deeply");
    std::size_t start = i_;
    char next = start + 1 < s_.size() ? s_[start + 1] : '\0';
    if (next == '(') {
      if (start + 2 < s_.size() && s_[start + 2] == '(') {
        bool isArith = false;
        if (Error err = parseArith(w, isArith)) return err;
        if (isArith) return {};
        i_ = start;
      }
      return parseCmdSubst(w);
    }
    if (next == '{') return parseBraced(w, inDouble);
    if (!inDouble && next == '\'') return parseAnsiC(w);
    if (!inDouble && next == '"') {
      ++i_;
      return parseDouble(w);
    }
    Payload p;
    p.pos = start;
    if (isNameStart(next)) {
      std::size_t k = start + 1;
      while (k < s_.size() && isNameChar(s_[k])) ++k;
      p.name = std::string(s_.substr(start + 1, k - start - 1));
      i_ = k;
    } else if (next != '\0' && (isDigit(next) || isSpecialParam(next))) {
      p.name = std::string(1, next);
      i_ = start + 2;
    } else {
      w.push_back(charNode('$', false));
      ++i_;
      return {};
    }
    w.push_back(groupNode(Kind::Param, std::move(p)));
    return {};
  }

  // At "$((". Sets isArith to false (consuming nothing) when the text is not
  // an arithmetic expansion but a command substitution starting with "(".
  Error parseArith(Word& w, bool& isArith) {
    std::size_t start = i_;
    i_ = start + 3;
    Payload p;
    p.pos = start;
    int parens = 0;
    for (;;) {
      if (i_ >= s_.size()) {
        isArith = false;
        return {};
      }
      char c = s_[i_];
      Error err;
      if (c == ')') {
        if (parens == 0) {
          if (i_ + 1 < s_.size() && s_[i_ + 1] == ')') {
            i_ += 2;
            break;
          }
          isArith = false;
          return {};
        }
        --parens;
        p.children.push_back(charNode(c, false));
        ++i_;
      } else if (c == '(') {
        ++parens;
        p.children.push_back(charNode(c, false));
        ++i_;
      } else if (c == '\\') {
        escapeInDouble(p.children, "$`\"\\");
      } else if (c == '$') {
        err = parseDollar(p.children, true);
      } else if (c == '`') {
        err = parseBackquote(p.children);
      } else if (c == '"') {
        err = parseDouble(p.children);
      } else {
        p.children.push_back(charNode(c, false));
        ++i_;
      }
      if (err) return err;
    }
    isArith = true;
    w.push_back(groupNode(Kind::Arith, std::move(p)));
    return {};
  }

  // At "$'": ANSI-C quoting.
  Error parseAnsiC(Word& w) {
    std::size_t start = i_;
    i_ = start + 2;
    Payload p;
    p.pos = start;
    bool cut = false;  // after a NUL the rest is dropped, as the shell does
    auto add = [&](unsigned v) {
      if (v == 0) cut = true;
      if (!cut) p.children.push_back(charNode(static_cast<char>(v), false));
    };
    for (;;) {
      if (i_ >= s_.size()) return errAt(start, "reached EOF without closing quote '");
      char c = s_[i_];
      if (c == '\'') {
        ++i_;
        break;
      }
      if (c != '\\' || i_ + 1 >= s_.size()) {
        add(static_cast<unsigned char>(c));
        ++i_;
        continue;
      }
      char e = s_[i_ + 1];
      i_ += 2;
      switch (e) {
        case 'a': add('\a'); break;
        case 'b': add('\b'); break;
        case 'e':
        case 'E': add(0x1b); break;
        case 'f': add('\f'); break;
        case 'n': add('\n'); break;
        case 'r': add('\r'); break;
        case 't': add('\t'); break;
        case 'v': add('\v'); break;
        case '\\':
        case '\'':
        case '"':
        case '?': add(static_cast<unsigned char>(e)); break;
        case 'x': {
          unsigned v = 0;
          int n = 0;
          while (n < 2 && i_ < s_.size() && std::isxdigit(static_cast<unsigned char>(s_[i_]))) {
            char h = s_[i_++];
            v = v * 16 + static_cast<unsigned>(isDigit(h) ? h - '0' : (std::tolower(h) - 'a' + 10));
            ++n;
          }
          if (n == 0) {
            add('\\');
            add('x');
          } else {
            add(v);
          }
          break;
        }
        default:
          if (e >= '0' && e <= '7') {
            unsigned v = static_cast<unsigned>(e - '0');
            for (int n = 1; n < 3 && i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '7'; ++n) {
              v = v * 8 + static_cast<unsigned>(s_[i_++] - '0');
            }
            add(v & 0xff);
          } else {
            add('\\');
            add(static_cast<unsigned char>(e));
          }
      }
    }
    w.push_back(groupNode(Kind::Quoted, std::move(p)));
    return {};
  }

  // At "${".
  Error parseBraced(Word& w, bool inDouble) {
    std::size_t start = i_;
    i_ = start + 2;
    Payload p;
    p.pos = start;
    auto peek = [&](std::size_t k = 0) { return i_ + k < s_.size() ? s_[i_ + k] : '\0'; };
    auto unterminated = [&] { return errAt(start, "reached EOF without matching ${ with }"); };
    if (peek() == '#' && peek(1) != '}' && peek(1) != '\0') {
      p.length = true;
      ++i_;
    }
    char c = peek();
    if (isNameStart(c)) {
      std::size_t k = i_;
      while (k < s_.size() && isNameChar(s_[k])) ++k;
      p.name = std::string(s_.substr(i_, k - i_));
      i_ = k;
    } else if (isDigit(c)) {
      std::size_t k = i_;
      while (k < s_.size() && isDigit(s_[k])) ++k;
      p.name = std::string(s_.substr(i_, k - i_));
      i_ = k;
    } else if (c != '\0' && isSpecialParam(c)) {
      p.name = std::string(1, c);
      ++i_;
    } else if (c == '\0') {
      return unterminated();
    } else {
      return errAt(start, "bad substitution");
    }
    if (peek() == '}') {
      ++i_;
      w.push_back(groupNode(Kind::Param, std::move(p)));
      return {};
    }
    if (peek() == '\0') return unterminated();
    if (p.length) return errAt(start, "bad substitution");
    static constexpr std::string_view kOps[] = {":-", ":=", ":+", ":?", "##", "%%", "-", "=", "+", "?", "#", "%"};
    std::string_view rest = s_.substr(i_);
    for (std::string_view op : kOps) {
      if (rest.starts_with(op)) {
        p.op = std::string(op);
        break;
      }
    }
    if (p.op.empty()) return errAt(start, "bad substitution");
    i_ += p.op.size();
    // In double quotes, single quotes in the word of -, =, + and ? are
    // ordinary characters, as in the shell.
    bool patternOp = p.op[0] == '#' || p.op[0] == '%';
    bool literalSingle = inDouble && !patternOp;
    for (;;) {
      if (i_ >= s_.size()) return unterminated();
      char d = s_[i_];
      if (d == '}') {
        ++i_;
        break;
      }
      Error err;
      switch (d) {
        case '\\':
          if (inDouble) {
            escapeInDouble(p.children, "$`\"\\}");
          } else if (i_ + 1 >= s_.size()) {
            return unterminated();
          } else if (s_[i_ + 1] == '\n') {
            i_ += 2;
          } else {
            p.children.push_back(charNode(s_[i_ + 1], false));
            i_ += 2;
          }
          break;
        case '\'':
          if (literalSingle) {
            p.children.push_back(charNode(d, false));
            ++i_;
          } else {
            err = parseSingle(p.children);
          }
          break;
        case '"':
          err = parseDouble(p.children);
          break;
        case '$':
          err = parseDollar(p.children, inDouble);
          break;
        case '`':
          err = parseBackquote(p.children);
          break;
        default:
          // Pattern characters stay special inside double quotes.
          p.children.push_back(charNode(d, !inDouble || patternOp));
          ++i_;
      }
      if (err) return err;
    }
    w.push_back(groupNode(Kind::Param, std::move(p)));
    return {};
  }

  std::string_view s_;
  std::size_t i_ = 0;
  int depth_ = 0;
};

// ---------------------------------------------------------------------------
// Brace expansion, on the nodes of a word before any other expansion.

bool isActive(const Node& n, char c) { return n.kind == Kind::Char && n.active && n.c == c; }

// Parses "[-]digits" fully; false on anything else or overflow.
bool parseInt(std::string_view s, long long& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.size() > 18) return false;
  long long v = 0;
  for (char c : s) {
    if (!isDigit(c)) return false;
    v = v * 10 + (c - '0');
  }
  out = neg ? -v : v;
  return true;
}

// The items of a sequence expression "x..y" or "x..y..step", or nothing.
std::optional<std::vector<std::string>> sequenceItems(const Word& w, std::size_t from, std::size_t to,
                                                      std::size_t budget) {
  std::string body;
  for (std::size_t k = from; k < to; ++k) {
    if (w[k].kind != Kind::Char || !w[k].active) return std::nullopt;
    body += w[k].c;
  }
  std::vector<std::string_view> parts;
  std::string_view rest = body;
  for (;;) {
    std::size_t dots = rest.find("..");
    if (dots == std::string_view::npos) {
      parts.push_back(rest);
      break;
    }
    parts.push_back(rest.substr(0, dots));
    rest.remove_prefix(dots + 2);
  }
  if (parts.size() != 2 && parts.size() != 3) return std::nullopt;
  long long step = 1;
  if (parts.size() == 3 && !parseInt(parts[2], step)) return std::nullopt;
  if (step < 0) step = -step;
  if (step == 0) step = 1;
  std::vector<std::string> items;
  long long a = 0, b = 0;
  if (parseInt(parts[0], a) && parseInt(parts[1], b)) {
    auto digits = [](std::string_view s) {
      if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
      return s;
    };
    std::string_view da = digits(parts[0]), db = digits(parts[1]);
    std::size_t width = 0;
    if ((da.size() > 1 && da[0] == '0') || (db.size() > 1 && db[0] == '0')) {
      width = std::max(parts[0].size(), parts[1].size());
    }
    unsigned long long span = a <= b ? static_cast<unsigned long long>(b - a) : static_cast<unsigned long long>(a - b);
    if (span / static_cast<unsigned long long>(step) + 1 > budget) return std::vector<std::string>(budget + 1);
    for (long long v = a;;) {
      std::string t = std::to_string(v < 0 ? -v : v);
      std::size_t want = width > 0 && v < 0 ? width - 1 : width;
      if (t.size() < want) t.insert(0, want - t.size(), '0');
      if (v < 0) t.insert(0, 1, '-');
      items.push_back(std::move(t));
      if (a <= b ? b - v < step : v - b < step) break;
      v = a <= b ? v + step : v - step;
    }
    return items;
  }
  if (parts[0].size() == 1 && parts[1].size() == 1 && std::isalpha(static_cast<unsigned char>(parts[0][0])) &&
      std::isalpha(static_cast<unsigned char>(parts[1][0]))) {
    int x = static_cast<unsigned char>(parts[0][0]), y = static_cast<unsigned char>(parts[1][0]);
    for (int v = x;;) {
      items.emplace_back(1, static_cast<char>(v));
      if (x <= y ? y - v < step : v - y < step) break;
      v = x <= y ? v + static_cast<int>(step) : v - static_cast<int>(step);
    }
    return items;
  }
  return std::nullopt;
}

Error braceExpand(const Word& w, std::vector<Word>& out, int depth) {
  if (depth > kMaxBraceDepth) return Error("brace expansion nested too deeply");
  for (std::size_t b = 0; b < w.size(); ++b) {
    if (!isActive(w[b], '{')) continue;
    // "${" never reaches here: it is a Param node.
    int nest = 0;
    std::size_t close = 0;
    std::vector<std::size_t> commas;
    for (std::size_t j = b + 1; j < w.size(); ++j) {
      if (isActive(w[j], '{')) {
        ++nest;
      } else if (isActive(w[j], '}')) {
        if (nest == 0) {
          close = j;
          break;
        }
        --nest;
      } else if (isActive(w[j], ',') && nest == 0) {
        commas.push_back(j);
      }
    }
    if (close == 0) continue;
    std::size_t budget = kMaxWords - std::min(kMaxWords, out.size());
    std::vector<Word> alternatives;
    if (!commas.empty()) {
      std::size_t from = b + 1;
      commas.push_back(close);
      for (std::size_t cm : commas) {
        alternatives.emplace_back(w.begin() + static_cast<std::ptrdiff_t>(from),
                                  w.begin() + static_cast<std::ptrdiff_t>(cm));
        from = cm + 1;
      }
    } else if (auto items = sequenceItems(w, b + 1, close, budget)) {
      if (items->size() > budget) return Error("brace expansion makes too many words");
      for (const std::string& item : *items) {
        Word alt;
        for (char c : item) alt.push_back(charNode(c, false));
        alternatives.push_back(std::move(alt));
      }
    } else {
      continue;
    }
    for (const Word& alt : alternatives) {
      Word nw(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(b));
      nw.insert(nw.end(), alt.begin(), alt.end());
      nw.insert(nw.end(), w.begin() + static_cast<std::ptrdiff_t>(close) + 1, w.end());
      if (Error err = braceExpand(nw, out, depth + 1)) return err;
    }
    return {};
  }
  if (out.size() >= kMaxWords) return Error("brace expansion makes too many words");
  out.push_back(w);
  return {};
}

// ---------------------------------------------------------------------------
// Glob patterns of ${NAME#p} and friends.

struct PatChar {
  char c;
  bool active;  // unquoted: *, ? and [ are special
};

bool classHas(std::string_view name, unsigned char ch) {
  if (name == "alpha") return std::isalpha(ch);
  if (name == "digit") return std::isdigit(ch);
  if (name == "alnum") return std::isalnum(ch);
  if (name == "upper") return std::isupper(ch);
  if (name == "lower") return std::islower(ch);
  if (name == "space") return std::isspace(ch);
  if (name == "blank") return ch == ' ' || ch == '\t';
  if (name == "punct") return std::ispunct(ch);
  if (name == "xdigit") return std::isxdigit(ch);
  if (name == "cntrl") return std::iscntrl(ch);
  if (name == "print") return std::isprint(ch);
  if (name == "graph") return std::isgraph(ch);
  return false;
}

// Matches the bracket expression at p[start] ("[") against ch. Returns false
// when it is not a complete bracket expression (then "[" is literal).
bool bracketMatch(const std::vector<PatChar>& p, std::size_t start, unsigned char ch, std::size_t& len,
                  bool& matched) {
  std::size_t i = start + 1;
  bool negate = false;
  if (i < p.size() && p[i].active && (p[i].c == '!' || p[i].c == '^')) {
    negate = true;
    ++i;
  }
  bool first = true;
  matched = false;
  while (i < p.size()) {
    const PatChar& pc = p[i];
    if (pc.c == ']' && pc.active && !first) {
      len = i + 1 - start;
      matched = matched != negate;
      return true;
    }
    first = false;
    if (pc.c == '[' && pc.active && i + 1 < p.size() && p[i + 1].c == ':') {
      std::size_t k = i + 2;
      std::string name;
      while (k + 1 < p.size() && !(p[k].c == ':' && p[k + 1].c == ']')) name += p[k++].c;
      if (k + 1 < p.size()) {
        if (classHas(name, ch)) matched = true;
        i = k + 2;
        continue;
      }
    }
    unsigned char lo = static_cast<unsigned char>(pc.c);
    if (i + 2 < p.size() && p[i + 1].c == '-' && !(p[i + 2].c == ']' && p[i + 2].active)) {
      unsigned char hi = static_cast<unsigned char>(p[i + 2].c);
      if (lo <= ch && ch <= hi) matched = true;
      i += 3;
      continue;
    }
    if (lo == ch) matched = true;
    ++i;
  }
  return false;
}

// Whole-string glob match with backtracking only to the last "*", so the
// cost is bounded by the product of both lengths.
bool globMatch(const std::vector<PatChar>& p, std::string_view s) {
  std::size_t pi = 0, si = 0, starP = std::string::npos, starS = 0;
  while (si < s.size()) {
    bool advanced = false;
    if (pi < p.size()) {
      const PatChar& pc = p[pi];
      if (pc.active && pc.c == '*') {
        starP = ++pi;
        starS = si;
        continue;
      }
      if (pc.active && pc.c == '?') {
        ++pi;
        ++si;
        continue;
      }
      std::size_t len = 0;
      bool m = false;
      if (pc.active && pc.c == '[' && bracketMatch(p, pi, static_cast<unsigned char>(s[si]), len, m)) {
        if (m) {
          pi += len;
          ++si;
          advanced = true;
        }
      } else if (pc.c == s[si]) {
        ++pi;
        ++si;
        advanced = true;
      }
    }
    if (advanced) continue;
    if (starP == std::string::npos) return false;
    pi = starP;
    si = ++starS;
  }
  while (pi < p.size() && p[pi].active && p[pi].c == '*') ++pi;
  return pi == p.size();
}

std::string removePattern(const std::string& v, const std::vector<PatChar>& pat, std::string_view op) {
  std::string_view s = v;
  std::size_t n = s.size();
  if (op == "#") {
    for (std::size_t k = 0; k <= n; ++k)
      if (globMatch(pat, s.substr(0, k))) return std::string(s.substr(k));
  } else if (op == "##") {
    for (std::size_t k = n + 1; k-- > 0;)
      if (globMatch(pat, s.substr(0, k))) return std::string(s.substr(k));
  } else if (op == "%") {
    for (std::size_t k = n + 1; k-- > 0;)
      if (globMatch(pat, s.substr(k))) return std::string(s.substr(0, k));
  } else if (op == "%%") {
    for (std::size_t k = 0; k <= n; ++k)
      if (globMatch(pat, s.substr(k))) return std::string(s.substr(0, k));
  }
  return v;
}

// ---------------------------------------------------------------------------
// Arithmetic on signed 64-bit integers, wrapping on overflow like the shell.

class Expander;

class Arith {
 public:
  Arith(std::string_view s, Expander& ex, int varDepth) : s_(s), ex_(ex), varDepth_(varDepth) {}
  // Evaluates the whole text; the error is a bare message.
  Result<std::int64_t> Eval();

 private:
  using U = std::uint64_t;
  static std::int64_t wrap(U v) { return static_cast<std::int64_t>(v); }

  void skip() {
    while (i_ < s_.size() && isBlank(s_[i_])) ++i_;
  }
  bool peekOp(std::string_view op) {
    skip();
    return s_.substr(i_).starts_with(op);
  }
  // Takes `op` unless it is followed by a character that makes it another
  // operator (`not`), e.g. "|" but not "||".
  bool takeOp(std::string_view op, std::string_view notFollowedBy = "") {
    if (!peekOp(op)) return false;
    std::size_t after = i_ + op.size();
    if (after < s_.size() && notFollowedBy.find(s_[after]) != std::string_view::npos) return false;
    i_ = after;
    return true;
  }
  bool fail(std::string msg) {
    if (err_.empty()) err_ = std::move(msg);
    return false;
  }
  struct Guard {
    int& d;
    explicit Guard(int& depth) : d(depth) { ++d; }
    ~Guard() { --d; }
  };

  bool comma(std::int64_t& v, bool on);
  bool ternary(std::int64_t& v, bool on);
  bool binary(int level, std::int64_t& v, bool on);
  bool power(std::int64_t& v, bool on);
  bool unary(std::int64_t& v, bool on);
  bool primary(std::int64_t& v, bool on);
  bool variable(std::string_view name, std::int64_t& v, bool on);
  bool number(std::int64_t& v);

  std::string_view s_;
  Expander& ex_;
  int varDepth_;
  std::size_t i_ = 0;
  int depth_ = 0;
  std::string err_;
};

struct Piece {
  std::string text;
  bool quoted = false;  // from quotes or escapes: never split, literal in patterns
  bool split = false;   // an unquoted expansion result: split at blanks
};

class Expander {
 public:
  Expander(std::string_view line, const VarLookup& lookup) : line_(line), lookup_(lookup) {}

  Error ExpandWord(const Word& w, std::vector<std::string>& out) {
    std::vector<Piece> pieces;
    if (Error err = expandTop(w, pieces)) return err;
    std::string cur;
    bool present = false;
    for (const Piece& pc : pieces) {
      if (!pc.split) {
        cur += pc.text;
        present = true;
        continue;
      }
      for (char c : pc.text) {
        if (isBlank(c)) {
          if (present) {
            out.push_back(std::move(cur));
            cur.clear();
            present = false;
          }
        } else {
          cur += c;
          present = true;
        }
      }
    }
    if (present) out.push_back(std::move(cur));
    return {};
  }

  std::optional<std::string> Var(std::string_view name) {
    if (name.empty()) return std::nullopt;
    if (name == "#" || name == "?") return "0";
    if (isDigit(name[0]) || isSpecialParam(name[0])) return std::nullopt;
    if (auto it = assigned_.find(name); it != assigned_.end()) return it->second;
    return lookup_ ? lookup_(name) : std::nullopt;
  }

 private:
  std::string pos(std::size_t off) const { return posText(line_, off); }

  // A word at the top level or the word of ${NAME-w}: tilde, then the rest.
  Error expandTop(const Word& w, std::vector<Piece>& out) {
    std::size_t from = 0;
    if (!w.empty() && isActive(w[0], '~') && (w.size() == 1 || isActive(w[1], '/'))) {
      if (auto home = Var("HOME")) {
        out.push_back(Piece{*home, true, false});
        from = 1;
      }
    }
    return expandNodes(w, from, false, out);
  }

  static void addText(std::vector<Piece>& out, std::string_view text, bool quoted, bool split) {
    if (!out.empty() && out.back().quoted == quoted && out.back().split == split) {
      out.back().text += text;
    } else {
      out.push_back(Piece{std::string(text), quoted, split});
    }
  }

  Error expandNodes(const Word& w, std::size_t from, bool inDouble, std::vector<Piece>& out) {
    for (std::size_t k = from; k < w.size(); ++k) {
      const Node& n = w[k];
      switch (n.kind) {
        case Kind::Char:
          addText(out, std::string_view(&n.c, 1), inDouble || !n.active, false);
          break;
        case Kind::Quoted:
          out.push_back(Piece{"", true, false});
          if (Error err = expandNodes(n.p->children, 0, true, out)) return err;
          break;
        case Kind::Param:
          if (Error err = expandParam(*n.p, inDouble, out)) return err;
          break;
        case Kind::Arith: {
          std::vector<Piece> body;
          if (Error err = expandNodes(n.p->children, 0, true, body)) return err;
          std::string expr;
          for (const Piece& pc : body) expr += pc.text;
          Arith a(expr, *this, 0);
          auto v = a.Eval();
          if (!v) return Error(pos(n.p->pos) + ": " + v.error().Message());
          addText(out, std::to_string(*v), inDouble, !inDouble);
          break;
        }
        case Kind::CmdSubst:
          return Error("unexpected command substitution at " + pos(n.p->pos));
      }
    }
    return {};
  }

  // The word of ${NAME-w}, ${NAME+w}, ...: in unquoted context its unquoted
  // parts are split like any other expansion.
  Error expandOperand(const Payload& p, bool inDouble, std::vector<Piece>& out) {
    std::vector<Piece> pieces;
    Error err = inDouble ? expandNodes(p.children, 0, true, pieces) : expandTop(p.children, pieces);
    if (err) return err;
    for (Piece& pc : pieces) {
      if (!pc.quoted) pc.split = true;
      out.push_back(std::move(pc));
    }
    return {};
  }

  Error operandText(const Payload& p, bool inDouble, std::string& text) {
    std::vector<Piece> pieces;
    Error err = inDouble ? expandNodes(p.children, 0, true, pieces) : expandTop(p.children, pieces);
    if (err) return err;
    for (const Piece& pc : pieces) text += pc.text;
    return {};
  }

  Error expandParam(const Payload& p, bool inDouble, std::vector<Piece>& out) {
    std::optional<std::string> val = Var(p.name);
    auto value = [&](std::string_view v) {
      out.push_back(Piece{std::string(v), inDouble, !inDouble});
      return Error();
    };
    if (p.length) {
      std::size_t n = 0;
      if (val) {
        for (std::size_t k = 0; k < val->size(); k += text::DecodeRune(*val, k).size) ++n;
      }
      return value(std::to_string(n));
    }
    const std::string& op = p.op;
    bool colon = !op.empty() && op[0] == ':';
    bool unsetOrNull = !val || (colon && val->empty());
    if (op.empty()) return value(val.value_or(""));
    if (op == "-" || op == ":-") return unsetOrNull ? expandOperand(p, inDouble, out) : value(*val);
    if (op == "+" || op == ":+") return unsetOrNull ? Error() : expandOperand(p, inDouble, out);
    if (op == "=" || op == ":=") {
      if (!unsetOrNull) return value(*val);
      if (!isNameStart(p.name[0])) return Error(pos(p.pos) + ": $" + p.name + ": cannot assign in this way");
      std::string text;
      if (Error err = operandText(p, inDouble, text)) return err;
      assigned_[p.name] = text;
      return value(text);
    }
    if (op == "?" || op == ":?") {
      if (!unsetOrNull) return value(*val);
      std::string text;
      if (Error err = operandText(p, inDouble, text)) return err;
      if (text.empty()) text = colon ? "parameter null or not set" : "parameter not set";
      return Error(p.name + ": " + text);
    }
    // #, ##, %, %%
    std::vector<Piece> pieces;
    if (Error err = expandNodes(p.children, 0, false, pieces)) return err;
    std::vector<PatChar> pat;
    for (const Piece& pc : pieces) {
      for (char c : pc.text) pat.push_back(PatChar{c, !pc.quoted});
    }
    return value(removePattern(val.value_or(""), pat, op));
  }

  std::string_view line_;
  const VarLookup& lookup_;
  std::map<std::string, std::string, std::less<>> assigned_;
};

Result<std::int64_t> Arith::Eval() {
  skip();
  if (i_ >= s_.size()) return std::int64_t{0};
  std::int64_t v = 0;
  if (!comma(v, true)) return Fail(Error(err_.empty() ? "syntax error in expression" : err_));
  skip();
  if (i_ < s_.size()) {
    if (s_[i_] == '=' || peekOp("++") || peekOp("--")) return Fail(Error("arithmetic assignment is not supported"));
    return Fail(Error("syntax error in expression (error token is " + text::Quote(s_.substr(i_)) + ")"));
  }
  return v;
}

bool Arith::comma(std::int64_t& v, bool on) {
  if (!ternary(v, on)) return false;
  while (takeOp(",")) {
    if (!ternary(v, on)) return false;
  }
  return true;
}

bool Arith::ternary(std::int64_t& v, bool on) {
  Guard guard(depth_);
  if (depth_ > kMaxArithDepth) return fail("expression nested too deeply");
  if (!binary(0, v, on)) return false;
  if (!takeOp("?")) return true;
  std::int64_t a = 0, b = 0;
  bool cond = v != 0;
  if (!comma(a, on && cond)) return false;
  if (!takeOp(":")) return fail("expected ':' in conditional expression");
  if (!ternary(b, on && !cond)) return false;
  v = cond ? a : b;
  return true;
}

// Binary operators by precedence, lowest first.
bool Arith::binary(int level, std::int64_t& v, bool on) {
  struct Op {
    std::string_view text;
    std::string_view notFollowedBy;
  };
  static const std::vector<std::vector<Op>> kLevels = {
      {{"||", ""}},
      {{"&&", ""}},
      {{"|", "|="}},
      {{"^", "="}},
      {{"&", "&="}},
      {{"==", ""}, {"!=", ""}},
      {{"<=", ""}, {">=", ""}, {"<", "<="}, {">", ">="}},
      {{"<<", "="}, {">>", "="}},
      {{"+", "+="}, {"-", "-="}},
      {{"*", "*="}, {"/", "="}, {"%", "="}},
  };
  if (level == static_cast<int>(kLevels.size())) return power(v, on);
  if (!binary(level + 1, v, on)) return false;
  for (;;) {
    const Op* found = nullptr;
    for (const Op& op : kLevels[level]) {
      if (op.text == "*" && peekOp("**")) continue;
      if (takeOp(op.text, op.notFollowedBy)) {
        found = &op;
        break;
      }
    }
    if (found == nullptr) return true;
    std::string_view t = found->text;
    std::int64_t r = 0;
    // The right side of && and || is evaluated only when it decides.
    bool rightOn = on && !(t == "||" && v != 0) && !(t == "&&" && v == 0);
    if (!binary(level + 1, r, rightOn)) return false;
    U a = static_cast<U>(v), b = static_cast<U>(r);
    if (t == "||") v = (v != 0 || r != 0);
    else if (t == "&&") v = (v != 0 && r != 0);
    else if (t == "|") v = wrap(a | b);
    else if (t == "^") v = wrap(a ^ b);
    else if (t == "&") v = wrap(a & b);
    else if (t == "==") v = v == r;
    else if (t == "!=") v = v != r;
    else if (t == "<=") v = v <= r;
    else if (t == ">=") v = v >= r;
    else if (t == "<") v = v < r;
    else if (t == ">") v = v > r;
    else if (t == "<<") v = wrap(a << (b & 63));
    else if (t == ">>") v = v >> (b & 63);
    else if (t == "+") v = wrap(a + b);
    else if (t == "-") v = wrap(a - b);
    else if (t == "*") v = wrap(a * b);
    else {  // "/" and "%"
      if (r == 0) {
        if (on) return fail("division by 0");
        v = 0;
      } else if (r == -1) {
        v = t == "/" ? wrap(U{0} - a) : 0;
      } else {
        v = t == "/" ? v / r : v % r;
      }
    }
  }
}

bool Arith::power(std::int64_t& v, bool on) {
  Guard guard(depth_);
  if (depth_ > kMaxArithDepth) return fail("expression nested too deeply");
  if (!unary(v, on)) return false;
  if (!takeOp("**")) return true;
  std::int64_t e = 0;
  if (!power(e, on)) return false;
  if (e < 0) {
    if (on) return fail("exponent less than 0");
    v = 0;
    return true;
  }
  U base = static_cast<U>(v), result = 1;
  for (U n = static_cast<U>(e); n != 0; n >>= 1) {
    if (n & 1) result *= base;
    base *= base;
  }
  v = wrap(result);
  return true;
}

bool Arith::unary(std::int64_t& v, bool on) {
  Guard guard(depth_);
  if (depth_ > kMaxArithDepth) return fail("expression nested too deeply");
  skip();
  if (peekOp("++") || peekOp("--")) return fail("arithmetic assignment is not supported");
  for (char c : std::string_view("+-!~")) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      if (!unary(v, on)) return false;
      U a = static_cast<U>(v);
      if (c == '-') v = wrap(U{0} - a);
      else if (c == '!') v = v == 0;
      else if (c == '~') v = wrap(~a);
      return true;
    }
  }
  return primary(v, on);
}

bool Arith::primary(std::int64_t& v, bool on) {
  skip();
  if (i_ >= s_.size()) return fail("syntax error: operand expected");
  char c = s_[i_];
  if (c == '(') {
    ++i_;
    if (!comma(v, on)) return false;
    if (!takeOp(")")) return fail("missing ')'");
    return true;
  }
  if (isDigit(c)) return number(v);
  if (isNameStart(c)) {
    std::size_t k = i_;
    while (k < s_.size() && isNameChar(s_[k])) ++k;
    std::string_view name = s_.substr(i_, k - i_);
    i_ = k;
    skip();
    if (i_ < s_.size() && s_[i_] == '=' && !(i_ + 1 < s_.size() && s_[i_ + 1] == '=')) {
      return fail("arithmetic assignment is not supported");
    }
    return variable(name, v, on);
  }
  return fail("syntax error: operand expected (error token is " + text::Quote(s_.substr(i_)) + ")");
}

bool Arith::number(std::int64_t& v) {
  std::size_t k = i_;
  while (k < s_.size() && isNameChar(s_[k])) ++k;
  std::string_view t = s_.substr(i_, k - i_);
  i_ = k;
  unsigned base = 10;
  if (t.size() > 1 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    base = 16;
    t.remove_prefix(2);
    if (t.empty()) return fail("invalid number");
  } else if (t.size() > 1 && t[0] == '0') {
    base = 8;
    t.remove_prefix(1);
  }
  U r = 0;
  for (char c : t) {
    unsigned d;
    if (isDigit(c)) d = static_cast<unsigned>(c - '0');
    else if (std::isalpha(static_cast<unsigned char>(c))) d = static_cast<unsigned>(std::tolower(c) - 'a' + 10);
    else return fail("invalid number");
    if (d >= base) return fail("value too great for base (error token is " + text::Quote(t) + ")");
    r = r * base + d;
  }
  v = wrap(r);
  return true;
}

bool Arith::variable(std::string_view name, std::int64_t& v, bool on) {
  std::optional<std::string> val = ex_.Var(name);
  if (!val || val->empty()) {
    v = 0;
    return true;
  }
  if (varDepth_ >= kMaxArithVarDepth) return fail("expression recursion level exceeded");
  Arith inner(*val, ex_, varDepth_ + 1);
  auto r = inner.Eval();
  if (!r) {
    if (!on) {
      v = 0;
      return true;
    }
    return fail(std::string(name) + ": " + r.error().Message());
  }
  v = *r;
  return true;
}

}  // namespace

Result<std::vector<std::string>> SplitWords(std::string_view line, const VarLookup& lookup) {
  if (std::size_t nul = line.find('\0'); nul != std::string_view::npos) {
    return Fail(Error(posText(line, nul) + ": NUL byte in command line"));
  }
  std::vector<Word> parsed;
  if (Error err = Parser(line).Parse(parsed)) return Fail(err);
  std::vector<std::string> words;
  Expander ex(line, lookup);
  for (const Word& w : parsed) {
    std::vector<Word> expanded;
    if (Error err = braceExpand(w, expanded, 0)) return Fail(err);
    for (const Word& e : expanded) {
      if (Error err = ex.ExpandWord(e, words)) return Fail(err);
      if (words.size() > kMaxWords) return Fail(Error("brace expansion makes too many words"));
    }
  }
  return words;
}

Result<std::vector<std::string>> SplitWords(std::string_view line) {
  static const VarLookup kEnv = [](std::string_view name) { return env::Lookup(name); };
  return SplitWords(line, kEnv);
}

}  // namespace fenwarde::shell
