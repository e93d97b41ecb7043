#include "sql/convert.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <type_traits>

namespace stile::sql {
namespace {

void appendInt(std::string& out, std::int64_t v) {
  // The longest int64, -9223372036854775808, takes 20 characters. to_chars writes no terminator,
  // so r.ptr marks the end.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Appends v in decimal with at least width digits.
void appendPadded(std::string& out, std::uint64_t v, int width) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  for (auto n = r.ptr - buf; n < width; ++n) out += '0';
  out.append(buf, r.ptr);
}

// C++ division rounds toward zero, so an inexact negative quotient is lowered by one: -1 / 86400
// gives 0, but the floor is -1.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// The proleptic Gregorian date of a count of days since 1970-01-01. Exact for
// every day count that int64 seconds can reach.
Civil civilFromDays(std::int64_t z) {
  // Counts from 0000-03-01 instead, which puts the leap day at the end of a counted year. For z =
  // 0 this gives 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10, hence January 1 of 1600 +
  // 369 + 1 = 1970.
  z += 719468;
  const std::int64_t era = floorDiv(z, 146097);
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // The leap days passed so far are taken out first, so that division by 365 changes the year on
  // the right day.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a year counted from March, so they belong to the next calendar
  // year.
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

}  // namespace

void appendDouble(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e±XX.
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* p = buf;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  char digits[20];
  int nd = 0;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[nd++] = *p;
  }
  int exp = 0;
  // from_chars accepts a minus sign but no plus, so a plus is skipped.
  std::from_chars(p + 1 + (p[1] == '+'), r.ptr, exp);

  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (nd > 1) {
      out += '.';
      out.append(digits + 1, digits + nd);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    appendPadded(out, static_cast<std::uint64_t>(exp < 0 ? -exp : exp), 2);
  } else if (exp < 0) {
    // 1.5e-04 has exp -4, so three zeros precede the digits: 0.00015.
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out.append(digits, digits + nd);
  } else {
    const int whole = exp + 1;
    // 1.5e+03 has two digits and whole 4, so two zeros follow: 1500. 1.25e+01 has whole 2, giving
    // 12.5.
    if (nd <= whole) {
      out.append(digits, digits + nd);
      out.append(static_cast<std::size_t>(whole - nd), '0');
    } else {
      out.append(digits, digits + whole);
      out += '.';
      out.append(digits + whole, digits + nd);
    }
  }
}

void appendTime(std::string& out, const Time& t) {
  // Split into days and seconds of the day first, so that adding the offset
  // cannot overflow at the ends of the range. An offset may span days.
  std::int64_t days = floorDiv(t.seconds, 86400);
  std::int64_t secs = t.seconds % 86400;
  if (secs < 0) secs += 86400;
  secs += t.offset;
  const std::int64_t carry = floorDiv(secs, 86400);
  days += carry;
  secs -= carry * 86400;
  const Civil c = civilFromDays(days);
  if (c.year < 0) {
    out += '-';
    appendPadded(out, static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(c.year), 4);
  } else {
    appendPadded(out, static_cast<std::uint64_t>(c.year), 4);
  }
  out += '-';
  appendPadded(out, c.month, 2);
  out += '-';
  appendPadded(out, c.day, 2);
  out += 'T';
  appendPadded(out, static_cast<std::uint64_t>(secs / 3600), 2);
  out += ':';
  appendPadded(out, static_cast<std::uint64_t>(secs / 60 % 60), 2);
  out += ':';
  appendPadded(out, static_cast<std::uint64_t>(secs % 60), 2);
  if (t.nanos != 0) {
    char frac[9];
    auto n = static_cast<std::uint32_t>(t.nanos);
    for (int i = 8; i >= 0; --i, n /= 10) frac[i] = static_cast<char>('0' + n % 10);
    int len = 9;
    while (frac[len - 1] == '0') --len;
    out += '.';
    out.append(frac, frac + len);
  }
  if (t.offset == 0) {
    out += 'Z';
  } else {
    // Minutes under 60 while the hours fit in two digits. Beyond 99 hours
    // (a text can give up to 99:99) the minutes carry the rest, as the text
    // held them, so that the text reads back as the same offset.
    const std::int64_t minutes = (t.offset < 0 ? -std::int64_t{t.offset} : t.offset) / 60;
    const std::int64_t hours = std::min<std::int64_t>(minutes / 60, 99);
    out += t.offset < 0 ? '-' : '+';
    appendPadded(out, static_cast<std::uint64_t>(hours), 2);
    out += ':';
    appendPadded(out, static_cast<std::uint64_t>(minutes - hours * 60), 2);
  }
}

bool assignText(Value& value, std::string& dest) {
  return std::visit(
      [&dest](auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Null>) {
          return false;
        } else if constexpr (std::is_same_v<T, std::string>) {
          dest = std::move(v);
        } else if constexpr (std::is_same_v<T, Bytes>) {
          dest = std::move(v.data);
        } else if constexpr (std::is_same_v<T, bool>) {
          dest = v ? "true" : "false";
        } else {
          // The helpers only append, so earlier text in dest must go first.
          dest.clear();
          if constexpr (std::is_same_v<T, std::int64_t>) appendInt(dest, v);
          if constexpr (std::is_same_v<T, double>) appendDouble(dest, v);
          if constexpr (std::is_same_v<T, Time>) appendTime(dest, v);
        }
        return true;
      },
      value);
}

}  // namespace stile::sql
