#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace stile::sql {

// The absence of a value: SQL NULL.
struct Null {};

// A byte string, handed up as is; its bytes need not be valid UTF-8.
struct Bytes {
  std::string data;
};

// A point in time: the instant as whole seconds and nanoseconds since
// 1970-01-01T00:00:00Z, and the offset from UTC (seconds east) in which it is
// written. Seconds cover the whole int64 range, far beyond year 9999.
struct Time {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;   // 0 to 999,999,999
  std::int32_t offset = 0;  // seconds east of UTC
};

// The seconds of the zero time, 0001-01-01T00:00:00Z.
inline constexpr std::int64_t zeroTimeSeconds = -62135596800;

// One value of a row as a driver hands it up. Texts and byte strings are
// copies owned by the value.
using Value = std::variant<Null, std::int64_t, double, std::string, Bytes, bool, Time>;

}  // namespace stile::sql
