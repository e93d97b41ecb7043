/*
 * Quotes text for display by decoding it one UTF-8 sequence at a time and copying, or escaping,
 * each. Whether a character is copied is looked up in a sorted table of ranges, whose order is
 * checked at compile time.
 */
#include "text/quote.hpp"

#include <algorithm>
#include <iterator>

#include "text/utf8.hpp"

namespace stile::text {
namespace {

// The code points that are printable: letters, marks, numbers, punctuation
// and symbols of every script, and the ASCII blank. Everything else (controls,
// format characters, other spaces, surrogates, private use, unassigned code
// points) is not.
struct Range {
  // Both ends are included.
  char32_t first, last;
};
constexpr Range printable[] = {
#include "text/printable.inc"
};

constexpr bool sortedApart() {
  for (std::size_t i = 1; i < std::size(printable); ++i) {
    if (printable[i].first <= printable[i - 1].last) return false;
  }
  return true;
}
static_assert(sortedApart(), "the ranges must be sorted and apart for the binary search");

constexpr char hex[] = "0123456789abcdef";

void appendHex(std::string& out, char32_t c, int digits) {
  // Highest digit first: 0x85 with four digits is shifted by 12, 8, 4 and 0 and gives 0085. Digits
  // beyond the count are lost, so callers choose one that fits.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += hex[(c >> shift) & 0xf];
}

}  // namespace

bool isPrintable(char32_t c) {
  if (c >= 0x20 && c < 0x7f) return true;
  // Finds the first range that starts after c; only the range before it can contain c.
  auto it = std::upper_bound(std::begin(printable), std::end(printable), c,
                             [](char32_t v, const Range& r) { return v < r.first; });
  if (it == std::begin(printable)) return false;
  --it;
  return c <= it->last;
}

void appendQuoted(std::string_view text, std::string& out) {
  out += '"';
  while (!text.empty()) {
    char32_t c;
    std::size_t len = decodeUtf8(text, c);
    if (len == 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text[0]), 2);
      // Drops one byte and not the whole broken sequence, so decoding resumes at the very next
      // byte and a valid character there survives.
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
