#include "web/log_format.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>

namespace stile {
namespace {

// Appends whole and, when frac is not zero, "." and its digits (digits wide)
// with the trailing zeros dropped.
void appendDecimal(std::string& out, std::uint64_t whole, std::uint64_t frac, int digits) {
  out += std::to_string(whole);
  if (frac == 0) return;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*llu", digits, static_cast<unsigned long long>(frac));
  std::string_view f(buf, static_cast<std::size_t>(digits));
  while (!f.empty() && f.back() == '0') f.remove_suffix(1);
  out += '.';
  out += f;
}

// Code points that are not printable: controls, format characters, the
// separators other than the ASCII blank, surrogates, private use,
// noncharacters and the largest unassigned areas. Smaller unassigned gaps
// inside the blocks are not listed and count as printable.
struct Range {
  char32_t first, last;
};
constexpr Range nonPrintable[] = {
    {0x0000, 0x001f},   {0x007f, 0x00a0},   {0x00ad, 0x00ad},   {0x0600, 0x0605},
    {0x061c, 0x061c},   {0x06dd, 0x06dd},   {0x070f, 0x070f},   {0x0890, 0x0891},
    {0x08e2, 0x08e2},   {0x1680, 0x1680},   {0x180e, 0x180e},   {0x2000, 0x200f},
    {0x2028, 0x202f},   {0x205f, 0x206f},   {0x3000, 0x3000},   {0xd800, 0xf8ff},
    {0xfdd0, 0xfdef},   {0xfeff, 0xfeff},   {0xfff0, 0xfffb},   {0xfffe, 0xffff},
    {0x110bd, 0x110bd}, {0x110cd, 0x110cd}, {0x13430, 0x1343f}, {0x1bca0, 0x1bca3},
    {0x1d173, 0x1d17a}, {0x1fffe, 0x1ffff}, {0x2fa20, 0x2ffff}, {0x323b0, 0xe00ff},
    {0xe01f0, 0x10ffff},
};

constexpr bool sortedApart() {
  for (std::size_t i = 1; i < std::size(nonPrintable); ++i) {
    if (nonPrintable[i].first <= nonPrintable[i - 1].last) return false;
  }
  return true;
}
static_assert(sortedApart(), "the ranges must be sorted and apart for the binary search");

// Decodes one well-formed UTF-8 sequence at the start of s; returns its
// length, or 0 when the first byte does not begin one.
std::size_t decodeUtf8(std::string_view s, char32_t& c) {
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    c = b0;
    return 1;
  }
  std::size_t len;
  char32_t min;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2, c = b0 & 0x1f, min = 0x80;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3, c = b0 & 0x0f, min = 0x800;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xc0) != 0x80) return 0;
    c = (c << 6) | (b & 0x3f);
  }
  if (c < min || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return 0;
  return len;
}

}  // namespace

std::string latencyText(std::chrono::nanoseconds span) {
  using namespace std::chrono;
  std::int64_t ns = span.count();
  if (ns <= 0) return "0s";
  std::string out;
  auto d = static_cast<std::uint64_t>(ns);
  constexpr std::uint64_t us = 1000, ms = 1000 * us, s = 1000 * ms, minute = 60 * s, hour = 60 * minute;
  if (d < us) {
    out = std::to_string(d);
    out += "ns";
  } else if (d < ms) {
    appendDecimal(out, d / us, d % us, 3);
    out += "\u00b5s";
  } else if (d < s) {
    appendDecimal(out, d / ms, d % ms, 6);
    out += "ms";
  } else {
    if (d > minute) d -= d % s;
    if (d >= hour) {
      out += std::to_string(d / hour);
      out += 'h';
    }
    if (d >= minute) {
      out += std::to_string(d / minute % 60);
      out += 'm';
    }
    appendDecimal(out, d / s % 60, d % s, 9);
    out += 's';
  }
  return out;
}

bool isPrintable(char32_t c) {
  if (c >= 0x20 && c < 0x7f) return true;
  auto it = std::upper_bound(std::begin(nonPrintable), std::end(nonPrintable), c,
                             [](char32_t v, const Range& r) { return v < r.first; });
  if (it == std::begin(nonPrintable)) return true;
  --it;
  return c > it->last;
}

void appendQuoted(std::string_view text, std::string& out) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  while (!text.empty()) {
    char32_t c;
    std::size_t len = decodeUtf8(text, c);
    if (len == 0) {
      auto b = static_cast<unsigned char>(text[0]);
      out += "\\x";
      out += hex[b >> 4];
      out += hex[b & 0xf];
      text.remove_prefix(1);
      continue;
    }
    std::string_view bytes = text.substr(0, len);
    text.remove_prefix(len);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      continue;
    }
    if (isPrintable(c)) {
      out += bytes;
      continue;
    }
    switch (c) {
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xf];
    } else if (c < 0x10000) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += hex[(c >> shift) & 0xf];
    } else {
      out += "\\U";
      for (int shift = 28; shift >= 0; shift -= 4) out += hex[(c >> shift) & 0xf];
    }
  }
  out += '"';
}

void appendPadded(std::string_view text, std::size_t width, bool left, std::string& out) {
  // Characters are counted by their lead bytes.
  std::size_t chars = 0;
  for (char ch : text) chars += (static_cast<unsigned char>(ch) & 0xc0) != 0x80;
  std::size_t fill = chars < width ? width - chars : 0;
  if (!left) out.append(fill, ' ');
  out += text;
  if (left) out.append(fill, ' ');
}

}  // namespace stile
