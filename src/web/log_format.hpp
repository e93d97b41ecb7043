#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace stile {

// A time span as text with units: "0s", "750ns", "1.5µs", "1.234567ms",
// "2.5s", "1m30s", "1h0m5s". Spans over one minute are cut to whole seconds
// first; a negative span counts as zero.
std::string latencyText(std::chrono::nanoseconds span);

// Appends the text filled with blanks to the width, counted in characters;
// right-aligned, or left-aligned when left is true. Longer texts go whole.
void appendPadded(std::string_view text, std::size_t width, bool left, std::string& out);

}  // namespace stile
