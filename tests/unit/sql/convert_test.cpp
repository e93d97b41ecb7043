#include "sql/convert.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace stile::sql {
namespace {

// Gives "<null>" when assignText returns false, otherwise the text it wrote. The start value makes
// a call that returns true without writing visible, so the empty-text cases prove that "" really
// replaced something.
std::string textOf(Value v) {
  std::string out = "unchanged";
  if (!assignText(v, out)) return "<null>";
  return out;
}

TEST(Convert, Doubles) {
  const double inf = std::numeric_limits<double>::infinity();
  // Rows stand on both sides of each change of notation: 999999 stays plain and 1e6 turns into
  // 1e+06, 0.0001 stays plain and 0.00001 turns into 1e-05.
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {0.5, "0.5"},
      {3, "3"},
      {2.5, "2.5"},
      {-2.5, "-2.5"},
      {0, "0"},
      {-0.0, "-0"},
      {100000, "100000"},
      {123456, "123456"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {1.5e6, "1.5e+06"},
      {123456789, "1.23456789e+08"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {0.00001, "1e-05"},
      {1.25e-7, "1.25e-07"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.0 / 3, "0.3333333333333333"},
      {1e100, "1e+100"},
      {-1e-300, "-1e-300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {12345.678, "12345.678"},
      {inf, "+Inf"},
      {-inf, "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) {
    std::string out;
    appendDouble(out, c.v);
    EXPECT_EQ(out, c.text) << c.text;
  }
}

TEST(Convert, Times) {
  struct Case {
    Time t;
    const char* text;
  } cases[] = {
      {{0, 0, 0}, "1970-01-01T00:00:00Z"},
      {{1684240575, 0, 0}, "2023-05-16T12:36:15Z"},
      {{1684240575, 500000000, 0}, "2023-05-16T12:36:15.5Z"},
      {{1684240575, 123456789, 0}, "2023-05-16T12:36:15.123456789Z"},
      {{1684240575, 1000, 0}, "2023-05-16T12:36:15.000001Z"},
      {{1684240575 - 7200, 0, 7200}, "2023-05-16T12:36:15+02:00"},
      {{1684240575 + 5 * 3600 + 1800, 0, -(5 * 3600 + 1800)}, "2023-05-16T12:36:15-05:30"},
      {{0, 0, -60}, "1969-12-31T23:59:00-00:01"},
      {{-1, 999000000, 0}, "1969-12-31T23:59:59.999Z"},
      {{zeroTimeSeconds, 0, 0}, "0001-01-01T00:00:00Z"},
      {{951782400, 0, 0}, "2000-02-29T00:00:00Z"},
      {{253402300799, 0, 0}, "9999-12-31T23:59:59Z"},
      // Beyond the four-digit years: all the digits, a minus sign before the
      // year of a time before year 0.
      {{253402300800, 0, 0}, "10000-01-01T00:00:00Z"},
      {{1000000000000, 0, 0}, "33658-09-27T01:46:40Z"},
      {{-62167219200, 0, 0}, "0000-01-01T00:00:00Z"},
      {{-62167219201, 0, 0}, "-0001-12-31T23:59:59Z"},
      {{std::numeric_limits<std::int64_t>::max() / 1000, 807000000, 0}, "292278994-08-17T07:12:55.807Z"},
      {{std::numeric_limits<std::int64_t>::min() / 1000 - 1, 192000000, 0}, "-292275055-05-16T16:47:04.192Z"},
      {{std::numeric_limits<std::int64_t>::max(), 0, 3600}, "292277026596-12-04T16:30:07+01:00"},
      {{std::numeric_limits<std::int64_t>::min(), 0, -3600}, "-292277022657-01-27T07:29:52-01:00"},
      // Offsets of a day and more: the local time moves by whole days too;
      // beyond 99 hours the minutes carry the rest, up to 99:99.
      {{1684109400, 0, 86400}, "2023-05-16T00:10:00+24:00"},
      {{1684282200, 0, -86400}, "2023-05-16T00:10:00-24:00"},
      {{1683833460, 0, 362340}, "2023-05-16T00:10:00+99:99"},
      {{1684558140, 0, -362340}, "2023-05-16T00:10:00-99:99"},
      {{0, 0, 99 * 60}, "1970-01-01T01:39:00+01:39"},
      {{0, 0, 5999 * 60}, "1970-01-05T03:59:00+99:59"},
      {{0, 0, 6000 * 60}, "1970-01-05T04:00:00+99:60"},
      {{0, 0, 362340}, "1970-01-05T04:39:00+99:99"},
      {{0, 0, -362340}, "1969-12-27T19:21:00-99:99"},
      {{std::numeric_limits<std::int64_t>::max(), 0, 362340}, "292277026596-12-08T20:09:07+99:99"},
      {{std::numeric_limits<std::int64_t>::min(), 0, -362340}, "-292277022657-01-23T03:50:52-99:99"},
  };
  for (const auto& c : cases) {
    std::string out;
    appendTime(out, c.t);
    EXPECT_EQ(out, c.text) << c.text;
  }
}

TEST(Convert, ValuesToText) {
  EXPECT_EQ(textOf(std::string("alice")), "alice");
  EXPECT_EQ(textOf(std::string("")), "");
  // The length is given because the bytes contain a zero, where a plain C string would end.
  EXPECT_EQ(textOf(Bytes{std::string("\xff\x00z", 3)}), std::string("\xff\x00z", 3));
  EXPECT_EQ(textOf(Bytes{}), "");
  EXPECT_EQ(textOf(std::int64_t{42}), "42");
  EXPECT_EQ(textOf(std::int64_t{-7}), "-7");
  EXPECT_EQ(textOf(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(textOf(1e6), "1e+06");
  EXPECT_EQ(textOf(true), "true");
  EXPECT_EQ(textOf(false), "false");
  EXPECT_EQ(textOf(Time{1684240575, 0, 0}), "2023-05-16T12:36:15Z");
  EXPECT_EQ(textOf(Null{}), "<null>");

  // NULL leaves the destination as it was.
  std::string dest = "kept";
  Value null = Null{};
  EXPECT_FALSE(assignText(null, dest));
  EXPECT_EQ(dest, "kept");
}

}  // namespace
}  // namespace stile::sql
