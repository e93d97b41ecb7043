#pragma once

// How row values become the text of a string destination, and the quoting
// used in the access layer's error texts.

#include <string>
#include <string_view>

#include "sql/value.hpp"

namespace stile::sql {

// Sets dest to the text of the value: texts and byte strings as they are,
// integers in decimal, doubles by formatDouble, truth values as "true" or
// "false", points in time by formatTime. Gives false, leaving dest as it was,
// for NULL. The value's text may be moved out.
bool assignText(Value& value, std::string& dest);

// The shortest decimal text that reads back as v: plain when the exponent of
// the first digit is in [-4, 6), else d.ddde±XX with at least two exponent
// digits. NaN gives "NaN", the infinities "+Inf" and "-Inf", minus zero "-0".
void appendDouble(std::string& out, double v);

// RFC 3339 with the fraction of the second (up to nine digits, trailing
// zeros dropped, none when zero), "Z" for a zero offset, else ±hh:mm, with
// minutes under 60 up to 99 hours and the rest in the minutes beyond. Years
// outside 0000-9999 are written with all their digits, a negative one with a
// leading "-" (year 0 is 1 BC).
void appendTime(std::string& out, const Time& t);


}  // namespace stile::sql
