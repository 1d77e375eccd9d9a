#include "internal/core/shellword.h"

namespace fenwarde {

bool IsPlainWord(std::string_view value) {
  if (value.empty()) return false;
  for (char c : value) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    switch (c) {
      case '_': case '-': case '.': case '/': case ':': case '@': case '%': case '+': case '=': case ',':
        ok = true;
        break;
      default:
        break;
    }
    if (!ok) return false;
  }
  return true;
}

std::string ShellWord(std::string_view value) {
  std::string clean;
  clean.reserve(value.size());
  for (char c : value) {
    if (c != '\0') clean.push_back(c);
  }
  if (IsPlainWord(clean)) return clean;
  std::string out = "'";
  for (char c : clean) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out += "'";
  return out;
}

}  // namespace fenwarde
