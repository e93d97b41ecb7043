#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/request.hpp"
#include "http/request_parser.hpp"
#include "http/response.hpp"

namespace stile::http {

// What is known, as an answer's header goes out, that decides whether the
// connection stays open after the answer.
struct FateInput {
  const Request& request;          // its version
  const HeadInfo& head;            // its Connection tokens and body framing
  bool bodyLeft = false;           // the handler left part of the body unread
  bool bodyFailed = false;         // the body cannot be read to its end
  std::uint64_t declaredRest = 0;  // what is left of a declared length
  std::uint64_t closeAt = 0;       // a declared rest this long closes at once
  bool answerHasLength = false;    // the answer's body length is in its header
};

enum class Fate {
  stay,       // the connection stays open
  dropFirst,  // it stays open once the unread body has been dropped within its bound
  close,      // the answer carries "Connection: close" and the connection ends
};

// Decides whether the connection stays open after the answer.
Fate decideFate(const FateInput& in);

// How an answer's header is framed.
struct AnswerHead {
  bool http10 = false;
  int status = 200;
  const ResponseHeaders* fields = nullptr;
  std::string_view sniffed;  // a Content-Type to add, when the body has none
  bool withLength = false;   // the answer is framed by its length, ours or the handler's
  bool lengthField = false;  // write "Content-Length: length"
  std::uint64_t length = 0;
  bool keepAliveAsked = false;  // an HTTP/1.0 request with "Connection: keep-alive"
  bool close = false;
  bool chunked = false;
};

// Writes the status line and the header fields of an answer, up to and with
// the empty line, into out.
void writeAnswerHead(std::string& out, const AnswerHead& a);

// Whether an answer with the status may have a body.
inline bool bodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

}  // namespace stile::http
