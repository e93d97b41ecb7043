#pragma once

#include <string_view>

namespace stile::http {

// Why the server refuses a request head itself, before any handler sees it.
enum class Refusal {
  none,
  headTooLarge,         // 431
  badRequest,           // the plain 400
  transferEncoding,     // 501 "Unsupported transfer encoding"
  protocolVersion,      // 505 "unsupported protocol version"
  missingHost,          // 400 "missing required Host header"
  malformedHost,        // 400 "malformed Host header"
  invalidHeaderName,    // 400 "invalid header name"
  invalidHeaderValue,   // 400 "invalid header value"
  expectationFailed,    // 417, framed like any answer
};

// Returns the exact bytes the server sends for a refusal. Not for
// expectationFailed, whose answer carries the date and the request's version,
// nor for none: both give an empty view.
std::string_view refusalAnswer(Refusal refusal);

}  // namespace stile::http
