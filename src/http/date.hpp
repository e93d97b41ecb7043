#pragma once

#include <ctime>
#include <string_view>

namespace stile::http {

// Formats a time in the IMF-fixdate form ("Sun, 06 Nov 1994 08:49:37 GMT").
// The view points into a per-thread buffer, valid until the thread's next call.
std::string_view formatDate(std::time_t when);

// The current time in that form; the text is made once per second per thread.
std::string_view currentDate();

}  // namespace stile::http
