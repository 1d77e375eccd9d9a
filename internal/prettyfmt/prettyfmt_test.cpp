/*
 * Checks the colour rule on explicit inputs, then the decision taken from the real environment and
 * what the formatters do with it.
 */
#include "internal/prettyfmt/prettyfmt.h"

#include <gtest/gtest.h>

namespace fenwarde::prettyfmt {
namespace {

// The rows with a terminal differ from the first in one input, so a failure names the input at
// fault.
TEST(ColorSwitch, Table) {
  using O = std::optional<std::string>;
  struct Case {
    const char* name;
    O noColor, term;
    bool tty, want;
  } cases[] = {
      {"terminal", std::nullopt, O("xterm"), true, true},
      {"NO_COLOR empty keeps colour", O(""), O("xterm"), true, true},
      {"NO_COLOR set", O("1"), O("xterm"), true, false},
      {"TERM=dumb", std::nullopt, O("dumb"), true, false},
      {"TERM=DUMB keeps colour", std::nullopt, O("DUMB"), true, true},
      {"not a terminal", std::nullopt, O("xterm"), false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(ColorEnabledFor(c.noColor, c.term, c.tty), c.want) << c.name;
}

TEST(Formatters, PlainWhenStdoutIsNotATerminal) {
  // ctest runs with standard output on a pipe or file.
  ASSERT_FALSE(ColorEnabled());
  // With colour off the text comes back unchanged, without escape sequences.
  EXPECT_EQ(Red("x"), "x");
  EXPECT_EQ(White("Success!"), "Success!");
}

}  // namespace
}  // namespace fenwarde::prettyfmt
