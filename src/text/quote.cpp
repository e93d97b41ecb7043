#include "text/quote.hpp"

#include <algorithm>
#include <iterator>

#include "text/utf8.hpp"

namespace stile::text {
namespace {

// Code points that are not printable: controls, format characters, the
// separators other than the ASCII blank, surrogates, private use and the
// largest unassigned areas; noncharacters are tested apart. Smaller
// unassigned gaps inside the blocks are not listed and count as printable.
struct Range {
  char32_t first, last;
};
constexpr Range nonPrintable[] = {
    {0x0000, 0x001f},   {0x007f, 0x00a0},   {0x00ad, 0x00ad},   {0x0600, 0x0605},
    {0x061c, 0x061c},   {0x06dd, 0x06dd},   {0x070f, 0x070f},   {0x0890, 0x0891},
    {0x08e2, 0x08e2},   {0x1680, 0x1680},   {0x180e, 0x180e},   {0x2000, 0x200f},
    {0x2028, 0x202f},   {0x205f, 0x206f},   {0x3000, 0x3000},   {0xd800, 0xf8ff},
    {0xfdd0, 0xfdef},   {0xfeff, 0xfeff},   {0xfff0, 0xfffb},   {0x110bd, 0x110bd},
    {0x110cd, 0x110cd}, {0x13430, 0x1343f}, {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a},
    {0x2fa20, 0x2ffff}, {0x323b0, 0xe00ff}, {0xe01f0, 0x10ffff},
};

constexpr bool sortedApart() {
  for (std::size_t i = 1; i < std::size(nonPrintable); ++i) {
    if (nonPrintable[i].first <= nonPrintable[i - 1].last) return false;
  }
  return true;
}
static_assert(sortedApart(), "the ranges must be sorted and apart for the binary search");

constexpr char hex[] = "0123456789abcdef";

void appendHex(std::string& out, char32_t c, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += hex[(c >> shift) & 0xf];
}

}  // namespace

bool isPrintable(char32_t c) {
  if (c >= 0x20 && c < 0x7f) return true;
  if ((c & 0xfffe) == 0xfffe) return false;  // the noncharacters of every plane
  auto it = std::upper_bound(std::begin(nonPrintable), std::end(nonPrintable), c,
                             [](char32_t v, const Range& r) { return v < r.first; });
  if (it == std::begin(nonPrintable)) return true;
  --it;
  return c > it->last;
}

void appendQuoted(std::string_view text, std::string& out) {
  out += '"';
  while (!text.empty()) {
    char32_t c;
    std::size_t len = decodeUtf8(text, c);
    if (len == 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text[0]), 2);
      text.remove_prefix(1);
      continue;
    }
    std::string_view bytes = text.substr(0, len);
    text.remove_prefix(len);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (isPrintable(c)) {
      out += bytes;
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      appendHex(out, c, 2);
    } else if (c < 0x10000) {
      out += "\\u";
      appendHex(out, c, 4);
    } else {
      out += "\\U";
      appendHex(out, c, 8);
    }
  }
  out += '"';
}

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  appendQuoted(text, out);
  return out;
}

}  // namespace stile::text
