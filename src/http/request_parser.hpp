#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "http/error.hpp"
#include "http/request.hpp"

namespace stile::http {

// The most bytes a request head may take, its final empty line included.
constexpr std::size_t maxHeadBytes = 1048576 + 4096;

// What a complete head says about the body that follows and the connection.
struct HeadInfo {
  std::size_t length = 0;          // bytes of the head, its final empty line included
  std::int64_t contentLength = 0;  // the declared length; 0 when none was given
  bool chunked = false;            // the body is in chunked coding
  bool expectContinue = false;     // HTTP/1.1 or later, with Expect: 100-continue
  bool close = false;              // the Connection field holds "close"
  bool keepAlive = false;          // the Connection field holds "keep-alive"
  bool preface = false;            // the HTTP/2 connection preface
  // Framing that a front end may read differently than this server does:
  bool lengthAndChunked = false;   // HTTP/1.1 or later, with Content-Length and chunked coding
  bool ignoredEncoding = false;    // HTTP/1.0, with a Transfer-Encoding field it disregards
};

enum class ParseStatus { complete, needMore, broken };

// The outcome of a parse: complete, need more bytes, or broken with the
// reason for the server's own answer.
struct ParseResult {
  ParseStatus status = ParseStatus::needMore;
  Refusal refusal = Refusal::none;
  explicit operator bool() const { return status == ParseStatus::complete; }
};

// Parses one request head. Each call is handed the bytes buffered so far from
// the start of the head, the same bytes as before and perhaps more; it scans
// only what it has not seen. Allocates nothing but the headers' list and,
// for a path with escapes, its decoded text, both reused from one head to the
// next.
class RequestParser {
 public:
  // Returns complete once the head has ended: then request and info are
  // filled, with views into data (header names are canonicalised in place)
  // and into the parser, valid until reset(). Returns needMore while the head
  // has not ended within maxHeadBytes, and broken with the refusal otherwise.
  ParseResult parse(char* data, std::size_t size, Request& request, HeadInfo& info);

  // Forgets the head, for the next one.
  void reset();
  // Gives back the decoded path's memory when a long path made it larger than
  // an ordinary request needs; called between requests.
  void release();

 private:
  ParseResult parseHead(char* data, std::size_t size, Request& request, HeadInfo& info);

  std::size_t scanned_ = 0;    // bytes looked at in the search for the end
  std::size_t lineStart_ = 0;  // where the line under the scan began
  std::string path_;           // the decoded path when it differs from the raw one
};

}  // namespace stile::http
