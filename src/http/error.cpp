/*
 * Maps a refusal to a complete response, from status line to body, joined from string literals
 * when the program is built. The views stay valid for the whole run, and no answer needs an
 * allocation. There is no Content-Length, so the body ends where the connection closes.
 */
#include "http/error.hpp"

#define STILE_FIXED_HEADER "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
// Puts the reason in both the status line and the body. The arguments must be string literals,
// since only adjacent literals are joined this way.
#define STILE_WITH_REASON(code, phrase, reason) \
  "HTTP/1.1 " code " " phrase ": " reason STILE_FIXED_HEADER code " " phrase ": " reason

namespace stile::http {

std::string_view refusalAnswer(Refusal refusal) {
  switch (refusal) {
    case Refusal::headTooLarge:
      return "HTTP/1.1 431 Request Header Fields Too Large" STILE_FIXED_HEADER
             "431 Request Header Fields Too Large";
    case Refusal::badRequest:
      return "HTTP/1.1 400 Bad Request" STILE_FIXED_HEADER "400 Bad Request";
    case Refusal::transferEncoding:
      return "HTTP/1.1 501 Not Implemented" STILE_FIXED_HEADER "Unsupported transfer encoding";
    case Refusal::protocolVersion:
      return STILE_WITH_REASON("505", "HTTP Version Not Supported", "unsupported protocol version");
    case Refusal::missingHost:
      return STILE_WITH_REASON("400", "Bad Request", "missing required Host header");
    case Refusal::malformedHost:
      return STILE_WITH_REASON("400", "Bad Request", "malformed Host header");
    case Refusal::invalidHeaderName:
      return STILE_WITH_REASON("400", "Bad Request", "invalid header name");
    case Refusal::invalidHeaderValue:
      return STILE_WITH_REASON("400", "Bad Request", "invalid header value");
    // With no default label, a compiler can warn about a new refusal that has no case here.
    case Refusal::expectationFailed:
    case Refusal::none:
      break;
  }
  return {};
}

}  // namespace stile::http

#undef STILE_WITH_REASON
#undef STILE_FIXED_HEADER
