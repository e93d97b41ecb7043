#pragma once

#include <string>
#include <string_view>

namespace stile::text {

// Appends the text in double quotes, escaped so that it is printable: quote
// and backslash with a backslash; \a \b \f \n \r \t \v; \xhh for other ASCII
// controls and for each byte that does not begin well-formed UTF-8; \uhhhh or
// \Uhhhhhhhh for other characters that are not printable.
void appendQuoted(std::string_view text, std::string& out);

// The same, as a new string.
std::string quote(std::string_view text);

// Appends the text with its control characters escaped, so that it cannot
// drive a terminal or forge a line: \a \b \f \n \r \t \v, \xhh for other
// ASCII controls and 0x7F, \u00hh for a C1 control given as UTF-8 (C2 80 to
// C2 9F). Every other byte stays as it is, well-formed UTF-8 or not.
void appendEscapedControls(std::string_view text, std::string& out);

// The same, as a new string.
std::string escapeControls(std::string_view text);

// Whether a code point counts as printable: an assigned letter, mark,
// number, punctuation or symbol, or the ASCII blank.
bool isPrintable(char32_t c);

}  // namespace stile::text
