#include <gtest/gtest.h>

#include "internal/core/env.h"
#include "internal/core/error.h"
#include "internal/core/text.h"

namespace fenwarde {
namespace {

const Error kSentinel("sentinel text");

TEST(Error, EmptyIsSuccess) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.Message(), "");
}

TEST(Error, WrapKeepsCauseAndIdentity) {
  Error inner("disk full");
  Error wrapped = Error::Wrap("could not write /x", inner);
  Error outer("failed: " + wrapped.Message(), wrapped);
  EXPECT_EQ(wrapped.Message(), "could not write /x: disk full");
  EXPECT_EQ(outer.Message(), "failed: could not write /x: disk full");
  EXPECT_TRUE(outer.Is(inner));
  EXPECT_TRUE(outer.Is(wrapped));
  EXPECT_EQ(outer.Cause().Message(), wrapped.Message());
  // Identity, not text.
  EXPECT_FALSE(outer.Is(Error("disk full")));
  EXPECT_FALSE(outer.Is(kSentinel));
  EXPECT_TRUE(Error::Wrap("ctx", kSentinel).Is(kSentinel));
}

TEST(Text, QuoteLikeGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"root", R"("root")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\nnl\r\a\b\f\v", R"("tab\there\nnl\r\a\b\f\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"\x1b[31m", R"("\x1b[31m")"},
      {"h\xc3\xa9llo \xe6\x97\xa5\xe6\x9c\xac", "\"h\xc3\xa9llo \xe6\x97\xa5\xe6\x9c\xac\""},
      {"bad\xff\xfe", R"("bad\xff\xfe")"},
      {"\xc2\x85", R"("\u0085")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xf0\x9f\x8e\x89", "\"\xf0\x9f\x8e\x89\""},
  };
  for (const auto& c : cases) EXPECT_EQ(text::Quote(c.in), c.want) << c.in;
}

TEST(Text, StripControlChars) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"unattended-upgr", "unattended-upgr"},
      {"\x1b[31mred\x1b[0m", "[31mred[0m"},
      {"a\tb\nc\rd\x7f", "abcd"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"c1\xc2\x9b" "2J", "c12J"},  // U+009B, the one-byte CSI
      {"bad\xff", "bad"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(text::StripControlChars(c.in), c.want) << text::Quote(c.in);
}

TEST(Text, RedactURL) {
  struct Case {
    std::string in, want;
    bool userInfo;
  } cases[] = {
      {"https://user:secret@mirror.example/pub?k=v", "https://mirror.example/pub", true},
      {"https://mirror.example/pub", "https://mirror.example/pub", false},
      {"https://mirror.example", "https://mirror.example", false},
      {"https://u@mirror.example:8443/a/b#frag", "https://mirror.example:8443/a/b", true},
      {"https://a@b:c@mirror.example?x=1", "https://mirror.example", true},
      {"https://mirror.example?token=t/openvox/x.deb", "https://mirror.example", false},
      {"https://[::1]:8443/p?q", "https://[::1]:8443/p", false},
      {"https://mirror.example/p@th", "https://mirror.example/p@th", false},
      {"puppet.example.com:8140", "puppet.example.com:8140", false},
      {"host/path?k=v", "host/path", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::RedactURL(c.in), c.want) << c.in;
    EXPECT_EQ(text::HasUserInfo(c.in), c.userInfo) << c.in;
  }
}

TEST(Text, DecodeRuneRejectsOverlongAndSurrogates) {
  EXPECT_FALSE(text::DecodeRune("\xc0\x80", 0).valid);
  EXPECT_FALSE(text::DecodeRune("\xed\xa0\x80", 0).valid);
  EXPECT_FALSE(text::DecodeRune("\xf4\x90\x80\x80", 0).valid);
  EXPECT_FALSE(text::DecodeRune("\xe2\x82", 0).valid);
  auto r = text::DecodeRune("\xe2\x82\xac", 0);
  EXPECT_TRUE(r.valid);
  EXPECT_EQ(r.value, U'\u20ac');
  EXPECT_EQ(r.size, 3u);
}

TEST(Text, JSONStrings) {
  struct Case {
    std::string in;
    bool html;
    std::string want;
  } cases[] = {
      {"plain", false, R"("plain")"},
      {"q\"b\\n\nr\rt\tb\bf\f", false, R"("q\"b\\n\nr\rt\tb\bf\f")"},
      {std::string("\x01\x1f", 2), false, R"("\u0001\u001f")"},
      {"<a&b>", false, R"("<a&b>")"},
      {"<a&b>", true, R"("\u003ca\u0026b\u003e")"},
      {"bad\xff \xc3\xa9 \xe2\x80\xa8", false, "\"bad\\ufffd \xc3\xa9 \\u2028\""},
  };
  for (const auto& c : cases) {
    std::string out;
    text::AppendJSONString(out, c.in, c.html);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(Text, LinesAndTrim) {
  using V = std::vector<std::string_view>;
  const std::pair<std::string_view, V> lines[] = {
      {"", V{}},          {"a", V{"a"}},           {"a\n", V{"a"}},
      {"a\n\nb", V{"a", "", "b"}}, {"\n", V{""}}, {"a\r\nb\n", V{"a\r", "b"}},
  };
  for (const auto& [in, want] : lines) EXPECT_EQ(text::Lines(in), want) << text::Quote(in);
  const std::pair<std::string_view, std::string_view> trims[] = {
      {"", ""}, {" \t a b\r ", "a b"}, {"a", "a"}, {"\n a", "\n a"},
  };
  for (const auto& [in, want] : trims) EXPECT_EQ(text::Trim(in), want) << text::Quote(in);
}

TEST(Env, LookupTellsUnsetFromEmpty) {
  {
    env::Scoped s("FENWARDE_TEST_VAR", "");
    ASSERT_TRUE(env::Lookup("FENWARDE_TEST_VAR").has_value());
    EXPECT_EQ(*env::Lookup("FENWARDE_TEST_VAR"), "");
  }
  EXPECT_FALSE(env::Lookup("FENWARDE_TEST_VAR").has_value());
}

}  // namespace
}  // namespace fenwarde
