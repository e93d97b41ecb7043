/*
 * Turns a time span into short text with units, and pads text to a column width for log lines.
 * Both functions build plain strings and share no state.
 */
#include "web/log_format.hpp"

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
  // Zero-padding keeps the place value: 1050ns splits into 1 and 50, printed as "050", so the
  // result is "1.05" and not "1.5".
  std::snprintf(buf, sizeof buf, "%0*llu", digits, static_cast<unsigned long long>(frac));
  std::string_view f(buf, static_cast<std::size_t>(digits));
  while (!f.empty() && f.back() == '0') f.remove_suffix(1);
  out += '.';
  out += f;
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
    // The cut removes the fraction below: 90.7 s becomes 90 s and gives "1m30s".
    if (d > minute) d -= d % s;
    if (d >= hour) {
      out += std::to_string(d / hour);
      out += 'h';
    }
    // From one hour on this also holds, so zero minutes are still written: 3605 s gives "1h0m5s".
    if (d >= minute) {
      out += std::to_string(d / minute % 60);
      out += 'm';
    }
    appendDecimal(out, d / s % 60, d % s, 9);
    out += 's';
  }
  return out;
}

void appendPadded(std::string_view text, std::size_t width, bool left, std::string& out) {
  // Characters are counted by their lead bytes.
  std::size_t chars = 0;
  // "1.5µs" is six bytes but five characters, so width 13 adds eight blanks.
  for (char ch : text) chars += (static_cast<unsigned char>(ch) & 0xc0) != 0x80;
  std::size_t fill = chars < width ? width - chars : 0;
  if (!left) out.append(fill, ' ');
  out += text;
  if (left) out.append(fill, ' ');
}

}  // namespace stile
