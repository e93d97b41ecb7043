#pragma once

#include <string_view>

namespace stile::test {

// Whether the text has the pattern's shape: "#" stands for one digit, "*" for
// any run of bytes (line ends included), every other byte for itself.
inline bool like(std::string_view text, std::string_view pattern) {
  std::size_t t = 0, p = 0, starP = std::string_view::npos, starT = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starT = t;
    } else if (p < pattern.size() &&
               (pattern[p] == '#' ? (text[t] >= '0' && text[t] <= '9') : pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (starP != std::string_view::npos) {
      p = starP + 1;
      t = ++starT;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace stile::test
