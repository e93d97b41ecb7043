#pragma once

#include <span>
#include <string>

#include "json/record.hpp"

namespace stile::json {

// Appends the record to out as a JSON object indented by four blanks, one
// member per line in field order, with no line end after the closing brace.
// Keys are written as given. Values are escaped so that the result is valid
// UTF-8: control bytes, '"' and '\' as escapes, <, > and & as \u003c, \u003e
// and \u0026, U+2028 and U+2029 as \u2028 and \u2029, and each byte that does
// not begin a well-formed UTF-8 sequence as \ufffd.
void encodeIndented(std::span<const Field> fields, std::string& out);

}  // namespace stile::json
