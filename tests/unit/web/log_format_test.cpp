#include "web/log_format.hpp"

#include <gtest/gtest.h>

namespace stile {
namespace {

using namespace std::chrono;

TEST(WebLatencyText, Units) {
  struct Case {
    nanoseconds span;
    std::string_view text;
  } cases[] = {
      {0ns, "0s"},
      {-5ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1000ns, "1\u00b5s"},
      {1500ns, "1.5\u00b5s"},
      {1234ns, "1.234\u00b5s"},
      {999999ns, "999.999\u00b5s"},
      {1ms, "1ms"},
      {1234567ns, "1.234567ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {2500ms, "2.5s"},
      {1000000001ns, "1.000000001s"},
      {59999999999ns, "59.999999999s"},
      {60s, "1m0s"},              // exactly one minute is not cut
      {60s + 1ns, "1m0s"},        // beyond it the fraction goes
      {90700ms, "1m30s"},
      {3600s, "1h0m0s"},
      {3605s, "1h0m5s"},
      {3600s + 61s + 999ms, "1h1m1s"},
      {100h, "100h0m0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(latencyText(c.span), c.text) << c.span.count();
}

TEST(WebQuoted, Escapes) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"/login", R"("/login")"},
      {"", R"("")"},
      {"/a\"b\\c", R"("/a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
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
  };
  for (const auto& c : cases) {
    std::string out;
    appendQuoted(c.in, out);
    EXPECT_EQ(out, c.out) << c.out;
  }
}

TEST(WebPadded, CountsCharacters) {
  std::string out;
  appendPadded("1.5\u00b5s", 13, false, out);
  EXPECT_EQ(out, "        1.5\u00b5s");
  out.clear();
  appendPadded("PROPFIND", 7, true, out);
  EXPECT_EQ(out, "PROPFIND");
  out.clear();
  appendPadded("POST", 7, true, out);
  EXPECT_EQ(out, "POST   ");
}

}  // namespace
}  // namespace stile
