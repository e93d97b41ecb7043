/*
 * Turns stored SQLite integers and texts into points in time. Integers are taken as seconds or
 * milliseconds by their size; texts go through a cursor that fills a set of calendar fields, which
 * integer arithmetic then reduces to seconds since 1970. A text counts only if the cursor reaches
 * its end. No state is kept between calls.
 */
#include "sqlite/date.hpp"

#include <optional>

namespace stile::sqlite {
namespace {

// The boundary itself, with either sign, still counts as seconds.
constexpr std::int64_t secondsBoundary = 1'000'000'000'000;

// Rounds toward negative infinity, where C++ division truncates toward zero: -1 / 400 gives -1,
// not 0.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as the last months of the previous year, so a leap day falls at a
  // year's end. 1970-01-01 becomes year 1969 with era 4, yoe 369, doy 306 and doe 135080; 4 *
  // 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  const std::int64_t era = floorDiv(y, 400);
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The month indexes the table, so it must be 1 to 12; readDate checks that first.
unsigned daysIn(unsigned month, std::int64_t year) {
  static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && year % 4 == 0 && (year % 100 != 0 || year % 400 == 0)) return 29;
  return days[month - 1];
}

// A cursor over the text; every reader consumes only on success.
struct Scanner {
  std::string_view s;
  std::size_t i = 0;

  bool done() const { return i == s.size(); }
  bool isDigit(std::size_t k) const { return k < s.size() && s[k] >= '0' && s[k] <= '9'; }

  bool lit(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }

  // Exactly n digits.
  std::optional<unsigned> digits(std::size_t n) {
    unsigned v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      if (!isDigit(i + k)) return std::nullopt;
      v = v * 10 + static_cast<unsigned>(s[i + k] - '0');
    }
    // Moving the cursor only here leaves it in place when a digit is missing.
    i += n;
    return v;
  }

  // One or two digits.
  std::optional<unsigned> shortNumber() { return digits(isDigit(i + 1) ? 2 : 1); }
};

struct Fields {
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::int32_t nanos = 0;
  std::int32_t offset = 0;
};

bool readDate(Scanner& sc, Fields& f) {
  auto y = sc.digits(4);
  if (!y || !sc.lit('-')) return false;
  auto m = sc.digits(2);
  if (!m || *m < 1 || *m > 12 || !sc.lit('-')) return false;
  auto d = sc.digits(2);
  if (!d || *d < 1 || *d > daysIn(*m, *y)) return false;
  f.year = *y, f.month = *m, f.day = *d;
  return true;
}

// Matches the whole text against the forms in order; they differ only in
// what follows the date, so one pass decides.
bool readForms(std::string_view s, Fields& f) {
  Scanner sc{s};
  if (!readDate(sc, f)) return false;
  if (sc.done()) return true;  // the date alone
  if (!sc.lit(' ') && !sc.lit('T')) return false;
  auto h = sc.shortNumber();
  if (!h || *h > 23 || !sc.lit(':')) return false;
  auto mi = sc.digits(2);
  if (!mi || *mi > 59) return false;
  f.hour = *h, f.minute = *mi;
  if (sc.done()) return true;  // hours and minutes
  if (!sc.lit(':')) return false;
  auto se = sc.digits(2);
  if (!se || *se > 59) return false;
  f.second = *se;
  if ((sc.i < s.size() && (s[sc.i] == '.' || s[sc.i] == ',')) && sc.isDigit(sc.i + 1)) {
    ++sc.i;
    std::int32_t nanos = 0;
    int counted = 0;
    for (; sc.isDigit(sc.i); ++sc.i) {
      // Digits past the ninth are consumed but dropped, so the fraction is cut, not rounded.
      if (counted < 9) {
        nanos = nanos * 10 + (s[sc.i] - '0');
        ++counted;
      }
    }
    // ".25" leaves 25 after two digits; seven more factors of ten make 250,000,000 nanoseconds.
    for (; counted < 9; ++counted) nanos *= 10;
    f.nanos = nanos;
  }
  if (sc.done()) return true;
  // The offset: ±hh:mm, any two digits each, so up to 99 hours and 99
  // minutes (6,039 minutes).
  const bool negative = s[sc.i] == '-';
  if (!sc.lit('+') && !sc.lit('-')) return false;
  auto oh = sc.digits(2);
  if (!oh || !sc.lit(':')) return false;
  auto om = sc.digits(2);
  if (!om || !sc.done()) return false;
  // Made signed before the negation below, which would wrap on an unsigned value.
  const auto offset = static_cast<std::int32_t>(*oh * 3600 + *om * 60);
  f.offset = negative ? -offset : offset;
  return true;
}

}  // namespace

sql::Time timeFromInteger(std::int64_t v) {
  if (v > secondsBoundary || v < -secondsBoundary) {
    // Remainder first: seconds * 1000 can lie beyond the int64 range.
    std::int64_t millis = v % 1000;
    // For -1,000,000,000,001 the remainder -1 becomes 999, which pairs with the floored
    // -1,000,000,001 seconds.
    if (millis < 0) millis += 1000;
    return {floorDiv(v, 1000), static_cast<std::int32_t>(millis * 1'000'000), 0};
  }
  return {v, 0, 0};
}

sql::Time timeFromText(std::string_view s) {
  if (!s.empty() && s.back() == 'Z') s.remove_suffix(1);
  Fields f;
  if (!readForms(s, f)) return {sql::zeroTimeSeconds, 0, 0};
  const std::int64_t local =
      daysFromCivil(f.year, f.month, f.day) * 86400 + f.hour * 3600 + f.minute * 60 + f.second;
  // The fields hold local time: 12:00 at +02:00 less 7200 seconds is 10:00 UTC.
  return {local - f.offset, f.nanos, f.offset};
}

}  // namespace stile::sqlite
