#pragma once

#include <cstddef>
#include <string_view>

namespace stile::text {

// Decodes the well-formed UTF-8 sequence at the start of s into c and returns
// its length, or 0 when the first byte does not begin one (a stray
// continuation, a truncated sequence, an overlong form, an encoded surrogate,
// a value above U+10FFFF). s must not be empty.
inline std::size_t decodeUtf8(std::string_view s, char32_t& c) {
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

}  // namespace stile::text
