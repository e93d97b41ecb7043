/*
 * Table-driven checks of three text functions: quote wraps a string in double quotes and escapes
 * what it will not show, escapeControls escapes control characters alone and adds no quotes, and
 * isPrintable judges a single code point. A row pairs raw input bytes with the exact text
 * expected, and a loop runs the rows through the function. The tests share no state, so rows can
 * be added or moved freely.
 */
#include "text/quote.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace stile::text {
namespace {

TEST(Quoted, Escapes) {
  struct Case {
    // A std::string with an explicit length carries NUL bytes; a bare literal would end at its
    // first NUL and test an empty input.
    std::string in;
    std::string_view out;
  } cases[] = {
      {"/login", R"("/login")"},
      {"", R"("")"},
      {"/a\"b\\c", R"("/a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"/\xff", R"("/\xff")"},                        // not UTF-8
      {"/\xc3\xa9", "\"/\xc3\xa9\""},                 // é stays
      {"/\xc3", R"("/\xc3")"},                        // truncated
      {"/\xc0\xaf", R"("/\xc0\xaf")"},                // overlong
      {"/\xed\xa0\x80", R"("/\xed\xa0\x80")"},        // encoded surrogate
      {"/\xf4\x90\x80\x80", R"("/\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"/\xe0\x80\x41", R"("/\xe0\x80A")"},
      {"\xc2\x85", R"("\u0085")"},                    // C1 control
      {"\xc2\xa0", R"("\u00a0")"},                    // no-break space
      {"\xc2\xad", R"("\u00ad")"},                    // soft hyphen
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xee\x80\x80", R"("\ue000")"},                // private use
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},           // U+FFFD is a symbol
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},   // emoji
      {"\xe4\xb8\xad/\xd9\xa3", "\"\xe4\xb8\xad/\xd9\xa3\""},
      {"a b", R"("a b")"},
      {"\xcd\xb8", R"("\u0378")"},                   // unassigned
      {"\xe0\xb8\x80", R"("\u0e00")"},               // unassigned
      {"\xf0\x90\x80\x8c", R"("\U0001000c")"},      // unassigned
      {"uid", R"("uid")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"héllo ünïcode 日本 😀", "\"héllo ünïcode 日本 😀\""},
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},             // cut sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},       // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // beyond U+10FFFF
      {"\xef\xbf\xbf", R"("\uffff")"},      // noncharacter
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.out;
}

TEST(EscapedControls, Escapes) {
  struct Case {
    std::string in;
    std::string_view out;
  } cases[] = {
      {"alice", "alice"},
      {"", ""},
      {"a\"b\\c d", "a\"b\\c d"},                   // no quoting
      {"\a\b\f\n\r\t\v", R"(\a\b\f\n\r\t\v)"},
      {std::string("\x00\x01\x1b[2J\x1f\x7f", 8), R"(\x00\x01\x1b[2J\x1f\x7f)"},
      {"\xc2\x80\xc2\x85\xc2\x9b\xc2\x9f", R"(\u0080\u0085\u009b\u009f)"},  // C1 controls
      {"\xc2\xa0\xc3\xa9\xe2\x80\xa8", "\xc2\xa0\xc3\xa9\xe2\x80\xa8"},  // printed or not, not controls
      {"a\xc2", "a\xc2"},                               // cut sequence stays
      {"\xc2\xc2\x85", "\xc2\\u0085"},
      {"\xff\x85", "\xff\x85"},                         // not UTF-8: bytes stay
      {"\xe2\x82\x85", "\xe2\x82\x85"},                 // 85 continues another character
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapeControls(c.in), c.out) << c.out;
    // The starting "x" proves that the function appends and leaves earlier content alone.
    std::string out = "x";
    appendEscapedControls(c.in, out);
    EXPECT_EQ(out, "x" + std::string(c.out)) << c.out;
  }
}

TEST(Quoted, Printable) {
  EXPECT_TRUE(isPrintable(U' '));
  EXPECT_TRUE(isPrintable(U'\u00e9'));
  // U+FFFD counts as printable, so quote has to tell a real one in the input from a byte that
  // failed to decode.
  EXPECT_TRUE(isPrintable(U'\ufffd'));
  EXPECT_FALSE(isPrintable(U'\u0085'));
  EXPECT_FALSE(isPrintable(U'\ufdd0'));
  EXPECT_FALSE(isPrintable(0x1fffe));
  EXPECT_FALSE(isPrintable(0x10ffff));
}

}  // namespace
}  // namespace stile::text
