#pragma once

#include <string_view>

namespace stile::http {

// Guesses the content type of a body from its first bytes: a few well-known
// signatures, else "text/plain; charset=utf-8" for text and
// "application/octet-stream" for anything with binary bytes.
std::string_view detectContentType(std::string_view body);

}  // namespace stile::http
