#pragma once

#include <cstddef>
#include <string>

// UTF-8 well-formedness, shared by the decoder (which checks sequences that
// may arrive split across pieces) and the encoder (which has the whole value).
namespace stile::json::detail {

// The number of bytes of the sequence that lead begins, or 0 for a byte that
// never begins a well-formed sequence (a continuation byte, C0, C1, F5 to FF).
constexpr std::size_t sequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xC2) return 0;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  if (lead < 0xF5) return 4;
  return 0;
}

// Whether b may stand at position index (1 to 3) of a sequence that starts
// with lead. The narrower ranges of the second byte rule out overlong forms
// (E0, F0), encoded surrogates (ED) and values above U+10FFFF (F4).
constexpr bool continuationFits(unsigned char lead, std::size_t index, unsigned char b) {
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (index == 1) {
    switch (lead) {
      case 0xE0: lo = 0xA0; break;
      case 0xED: hi = 0x9F; break;
      case 0xF0: lo = 0x90; break;
      case 0xF4: hi = 0x8F; break;
      default: break;
    }
  }
  return b >= lo && b <= hi;
}

// The length of the well-formed sequence at p (n > 0 bytes available), or 0
// when the byte at p does not begin one.
constexpr std::size_t validSequence(const unsigned char* p, std::size_t n) {
  const std::size_t len = sequenceLength(p[0]);
  if (len == 0 || len > n) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    if (!continuationFits(p[0], i, p[i])) return 0;
  }
  return len;
}

// Appends the UTF-8 form of a code point (at most U+10FFFF, no surrogate).
inline void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    const char b[2] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 2);
  } else if (cp < 0x10000) {
    const char b[3] = {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                       static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 3);
  } else {
    const char b[4] = {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                       static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 4);
  }
}

}  // namespace stile::json::detail
