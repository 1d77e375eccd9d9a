/*
 * Wraps text in ANSI colour sequences when standard output is a terminal that wants them, and
 * otherwise returns it unchanged.
 */
#include "internal/prettyfmt/prettyfmt.h"

#include <unistd.h>

#include "internal/core/env.h"

namespace fenwarde::prettyfmt {

bool ColorEnabledFor(const std::optional<std::string>& noColor, const std::optional<std::string>& term,
                     bool stdoutIsTerminal) {
  // An empty NO_COLOR counts as unset.
  if (noColor && !noColor->empty()) return false;
  if (term && *term == "dumb") return false;
  return stdoutIsTerminal;
}

bool ColorEnabled() {
  // Decided once, on first use; later changes to the environment or to standard output have no
  // effect.
  static const bool enabled =
      ColorEnabledFor(env::Lookup("NO_COLOR"), env::Lookup("TERM"), ::isatty(STDOUT_FILENO) == 1);
  return enabled;
}

namespace {

std::string Paint(std::string_view code, std::string_view s) {
  if (!ColorEnabled()) return std::string(s);
  std::string out;
  // A two-digit code adds nine bytes, five before the text and four after.
  out.reserve(s.size() + 10);
  out += "\x1b[";
  out += code;
  out += 'm';
  out += s;
  out += "\x1b[0m";
  return out;
}

}  // namespace

std::string Red(std::string_view s) { return Paint("31", s); }
std::string Green(std::string_view s) { return Paint("32", s); }
std::string Yellow(std::string_view s) { return Paint("33", s); }
std::string Blue(std::string_view s) { return Paint("34", s); }
std::string White(std::string_view s) { return Paint("37", s); }

}  // namespace fenwarde::prettyfmt
