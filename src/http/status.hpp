#pragma once

#include <string_view>

namespace stile::http {

// Returns the reason phrase of a status code ("OK" for 200), or an empty view
// for a code that has none.
std::string_view reasonPhrase(int status);

}  // namespace stile::http
