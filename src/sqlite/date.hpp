#pragma once

// How the driver reads points in time from columns declared DATE, DATETIME
// or TIMESTAMP.

#include <cstdint>
#include <string_view>

#include "sql/value.hpp"

namespace stile::sqlite {

// Integers count seconds since 1970-01-01T00:00:00Z, or milliseconds when
// beyond ±1,000,000,000,000. Exact for every int64; the result is in UTC.
sql::Time timeFromInteger(std::int64_t v);

// Reads a stored text: one trailing "Z" is removed, then the first of these
// forms that matches the whole text gives the time (a text without an offset
// is UTC):
//   YYYY-MM-DD HH:MM:SS[.fff]±hh:mm   and with T in place of the blank
//   YYYY-MM-DD HH:MM:SS[.fff]         and with T
//   YYYY-MM-DD HH:MM                  and with T
//   YYYY-MM-DD
// Hours take one or two digits; the fraction starts with "." or "," and its
// first nine digits count. The offset takes any two digits for its hours and
// for its minutes, so it lies within ±99:99 (6,039 minutes). A text that
// matches no form gives the zero time, 0001-01-01T00:00:00Z.
sql::Time timeFromText(std::string_view s);

}  // namespace stile::sqlite
