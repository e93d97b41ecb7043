#include "sqlite/date.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "sql/convert.hpp"

namespace stile::sqlite {
namespace {

// The instant is the local time less the offset, for offsets up to ±99:99,
// and the text written back reads as the same time again.
TEST(SqliteDate, OffsetsGiveTheInstant) {
  constexpr std::int64_t local = 1684195800;  // 2023-05-16 00:10:00 as if UTC
  constexpr std::int64_t year0 = -62167219200;   // 0000-01-01 00:00:00
  constexpr std::int64_t year9999 = 253402300799;  // 9999-12-31 23:59:59
  struct Case {
    std::string_view text;
    std::int64_t seconds;
    std::int32_t offset;
  } cases[] = {
      {"2023-05-16T00:10:00+02:00", local - 7200, 7200},
      {"2023-05-16T00:10:00+24:00", local - 86400, 86400},
      {"2023-05-16T00:10:00-24:00", local + 86400, -86400},
      {"2023-05-16T00:10:00+00:99", local - 5940, 5940},
      {"2023-05-16T00:10:00+99:00", local - 356400, 356400},
      {"2023-05-16T00:10:00+99:99", local - 362340, 362340},
      {"2023-05-16T00:10:00-99:99", local + 362340, -362340},
      {"0000-01-01T00:00:00+99:99", year0 - 362340, 362340},
      {"9999-12-31T23:59:59-99:99", year9999 + 362340, -362340},
  };
  for (const auto& c : cases) {
    sql::Time t = timeFromText(c.text);
    EXPECT_EQ(t.seconds, c.seconds) << c.text;
    EXPECT_EQ(t.offset, c.offset) << c.text;
    std::string written;
    sql::appendTime(written, t);
    sql::Time again = timeFromText(written);
    EXPECT_EQ(again.seconds, t.seconds) << written;
    EXPECT_EQ(again.offset, t.offset) << written;
  }
}

}  // namespace
}  // namespace stile::sqlite
