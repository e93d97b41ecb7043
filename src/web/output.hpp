#pragma once

#include <string_view>

#include "http/console.hpp"

namespace stile {

// Writes the text to standard output as it is, in one unbuffered write.
inline bool print(std::string_view text) { return text.empty() || http::writeOut(text); }

}  // namespace stile
