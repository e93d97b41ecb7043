#include "sql/convert.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <type_traits>

namespace stile::sql {
namespace {

constexpr char hexDigits[] = "0123456789abcdef";

void appendInt(std::string& out, std::int64_t v) {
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
  z += 719468;
  const std::int64_t era = floorDiv(z, 146097);
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

// Characters outside ASCII that do not print: format characters, separators
// other than the ASCII space, private use and noncharacters. Sorted ranges.
struct Range {
  char32_t lo, hi;
};
constexpr Range nonPrinting[] = {
    {0x0080, 0x00a0}, {0x00ad, 0x00ad}, {0x0600, 0x0605}, {0x061c, 0x061c},
    {0x06dd, 0x06dd}, {0x070f, 0x070f}, {0x0890, 0x0891}, {0x08e2, 0x08e2},
    {0x1680, 0x1680}, {0x180e, 0x180e}, {0x2000, 0x200f}, {0x2028, 0x202f},
    {0x205f, 0x2064}, {0x2066, 0x206f}, {0x3000, 0x3000}, {0xd800, 0xf8ff},
    {0xfdd0, 0xfdef}, {0xfeff, 0xfeff}, {0xfff9, 0xfffb}, {0xfffe, 0xffff},
    {0x110bd, 0x110bd}, {0x110cd, 0x110cd}, {0x13430, 0x1343f}, {0x1bca0, 0x1bca3},
    {0x1d173, 0x1d17a}, {0xe0001, 0xe0001}, {0xe0020, 0xe007f}, {0xf0000, 0x10ffff},
};

bool prints(char32_t c) {
  if ((c & 0xfffe) == 0xfffe) return false;  // noncharacters of every plane
  for (const auto& r : nonPrinting) {
    if (c < r.lo) return true;
    if (c <= r.hi) return false;
  }
  return true;
}

// Decodes one UTF-8 sequence at s[i]; gives its length, or 0 when the byte
// does not start a valid sequence (overlong forms and surrogates included).
std::size_t decodeUtf8(std::string_view s, std::size_t i, char32_t& c) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len;
  char32_t min;
  if (b0 < 0x80) {
    c = b0;
    return 1;
  } else if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2, c = b0 & 0x1f, min = 0x80;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3, c = b0 & 0x0f, min = 0x800;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() - i < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xc0) != 0x80) return 0;
    c = (c << 6) | (b & 0x3f);
  }
  if (c < min || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return 0;
  return len;
}

void appendHex(std::string& out, char32_t c, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += hexDigits[(c >> shift) & 0xf];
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
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out.append(digits, digits + nd);
  } else {
    const int whole = exp + 1;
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
  // cannot overflow at the ends of the range.
  std::int64_t days = floorDiv(t.seconds, 86400);
  std::int64_t secs = t.seconds % 86400;
  if (secs < 0) secs += 86400;
  secs += t.offset;
  if (secs < 0) {
    secs += 86400;
    --days;
  } else if (secs >= 86400) {
    secs -= 86400;
    ++days;
  }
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
    const std::int32_t minutes = (t.offset < 0 ? -t.offset : t.offset) / 60;
    out += t.offset < 0 ? '-' : '+';
    appendPadded(out, static_cast<std::uint64_t>(minutes / 60), 2);
    out += ':';
    appendPadded(out, static_cast<std::uint64_t>(minutes % 60), 2);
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
          dest.clear();
          if constexpr (std::is_same_v<T, std::int64_t>) appendInt(dest, v);
          if constexpr (std::is_same_v<T, double>) appendDouble(dest, v);
          if constexpr (std::is_same_v<T, Time>) appendTime(dest, v);
        }
        return true;
      },
      value);
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    char32_t c;
    const std::size_t len = decodeUtf8(s, i, c);
    if (len == 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          appendHex(out, c, 2);
        } else if (c < 0x80 || prints(c)) {
          out.append(s.substr(i, len));
        } else if (c < 0x10000) {
          out += "\\u";
          appendHex(out, c, 4);
        } else {
          out += "\\U";
          appendHex(out, c, 8);
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace stile::sql
