#pragma once

#include <span>
#include <string>

#include "json/record.hpp"

namespace stile::json {

// Appends the record to out as a JSON object indented by four blanks, with no
// line end after the closing brace. Values are escaped so that the result is
// valid UTF-8 with <, > and & as \u003c, \u003e and \u0026.
void encodeIndented(std::span<const Field> fields, std::string& out);

}  // namespace stile::json
