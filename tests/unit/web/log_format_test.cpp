/*
 * Fixes the text of the log line's variable parts: how a time span is written and how a field is
 * padded to a width.
 */
#include "web/log_format.hpp"

#include <gtest/gtest.h>

namespace stile {
namespace {

using namespace std::chrono;

// Spans of zero or less give 0s, and trailing zeros of a fraction are dropped, so 1500ns has one
// decimal.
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

TEST(WebPadded, CountsCharacters) {
  std::string out;
  // The text has 5 characters but 6 bytes, so 13 columns need 8 blanks; counting bytes would give
  // 7.
  appendPadded("1.5\u00b5s", 13, false, out);
  EXPECT_EQ(out, "        1.5\u00b5s");
  out.clear();
  // Eight characters in a field of seven: the text is kept whole, not cut.
  appendPadded("PROPFIND", 7, true, out);
  EXPECT_EQ(out, "PROPFIND");
  out.clear();
  appendPadded("POST", 7, true, out);
  EXPECT_EQ(out, "POST   ");
}

}  // namespace
}  // namespace stile
