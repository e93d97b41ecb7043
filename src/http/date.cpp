/*
 * Renders times as HTTP date text in UTC, with fixed English names that no locale changes. Both
 * entry points fill a thread-local record of their own, so they need no lock, and a call to one
 * leaves the other's view intact.
 */
#include "http/date.hpp"

#include <cstdio>

namespace stile::http {
namespace {

constexpr const char* dayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* monthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct DateText {
  // Starts at -1 so that the first clock reading differs from it and the text gets made.
  std::time_t second = -1;
  char text[32] = {};
  int length = 0;
};

void fill(DateText& d, std::time_t when) {
  std::tm tm{};
  gmtime_r(&when, &tm);
  d.second = when;
  // With a four-digit year the text takes 29 bytes, which leaves room for the terminator.
  d.length = std::snprintf(d.text, sizeof d.text, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                           dayNames[tm.tm_wday], tm.tm_mday, monthNames[tm.tm_mon],
                           tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

std::string_view formatDate(std::time_t when) {
  thread_local DateText d;
  fill(d, when);
  return {d.text, static_cast<std::size_t>(d.length)};
}

std::string_view currentDate() {
  // Every answer carries the date, so each thread keeps the text of the
  // current second.
  thread_local DateText d;
  std::time_t now = std::time(nullptr);
  if (now != d.second) fill(d, now);
  return {d.text, static_cast<std::size_t>(d.length)};
}

}  // namespace stile::http
