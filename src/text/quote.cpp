/*
 * Makes text printable in two ways. The quoting form decodes UTF-8 and escapes whatever is
 * malformed or not printable; the control form works on bytes and touches control characters
 * alone. Both append to the caller's string and share the hex writer and the letter escapes, and
 * the functions that return a string wrap them.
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

// Writes exactly the given number of digits, highest first and zero-filled: 0x85 with four digits
// gives 0085.
void appendHex(std::string& out, char32_t c, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += hex[(c >> shift) & 0xf];
}

// The letter of the escape of a control character that has one (\a \b \f \n
// \r \t \v), or 0.
char controlLetter(char32_t c) {
  switch (c) {
    case '\a': return 'a';
    case '\b': return 'b';
    case '\f': return 'f';
    case '\n': return 'n';
    case '\r': return 'r';
    case '\t': return 't';
    case '\v': return 'v';
    default: return 0;
  }
}

}  // namespace

bool isPrintable(char32_t c) {
  if (c >= 0x20 && c < 0x7f) return true;
  // Finds the first range that starts after c, so the range before it is the only one that can
  // hold c. With none before it, c lies below the whole table.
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
      // Only one byte is consumed, so decoding resumes at the very next one: a truncated E2 82
      // becomes \xe2\x82.
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text[0]), 2);
      text.remove_prefix(1);
      continue;
    }
    std::string_view bytes = text.substr(0, len);
    text.remove_prefix(len);
    // Tested before isPrintable, because both characters are printable and would otherwise go out
    // bare.
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (char letter = controlLetter(c)) {
      out += '\\';
      out += letter;
    } else if (isPrintable(c)) {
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

void appendEscapedControls(std::string_view text, std::string& out) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x20 && b != 0x7f) {
      if (b == 0xc2 && i + 1 < text.size()) {
        auto next = static_cast<unsigned char>(text[i + 1]);
        if (next >= 0x80 && next <= 0x9f) {
          out += "\\u00";
          appendHex(out, next, 2);
          ++i;
          continue;
        }
      }
      out += static_cast<char>(b);
      continue;
    }
    if (char letter = controlLetter(b)) {
      out += '\\';
      out += letter;
    } else {
      out += "\\x";
      appendHex(out, b, 2);
    }
  }
}

std::string escapeControls(std::string_view text) {
  std::string out;
  // Enough when nothing needs escaping; escapes make the string grow.
  out.reserve(text.size());
  appendEscapedControls(text, out);
  return out;
}

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  appendQuoted(text, out);
  return out;
}

}  // namespace stile::text
