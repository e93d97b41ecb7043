#pragma once

#include <string>
#include <string_view>

#include "http/request.hpp"

namespace stile {

// Cleans a slash-separated path lexically: runs of slashes become one, "."
// segments go, ".." removes the segment before it (and is dropped at the
// root), a trailing slash goes, and an empty result is ".".
std::string cleanPath(std::string_view path);

// The trailing-slash redirect of a request to a route's path with one slash
// added.
struct Redirect {
  std::string newPath;   // the prefix, if any, "/" and the route's path
  std::string target;    // the new path with the query and any scheme and host
  std::string location;  // the Location value sent
};

// Works out the redirect to routePath, taking the first X-Forwarded-Prefix
// header and the request's query and absolute-URL form into account. A
// prefix that is not an absolute path after cleaning and filtering counts as
// no prefix.
Redirect trailingSlashRedirect(const http::Request& request, std::string_view routePath);

}  // namespace stile
