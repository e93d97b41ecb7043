#pragma once

#include <cstdint>
#include <string_view>

#include "http/chunked.hpp"
#include "http/input.hpp"
#include "http/request_parser.hpp"

namespace stile::http {

// Reads one request body after another off a connection's input: a declared
// length of bytes, or chunked coding with the coding removed.
class BodyReader {
 public:
  explicit BodyReader(Input& in) : in_(in) {}

  // Starts the body of the request whose head info describes.
  void start(const HeadInfo& info) {
    s_ = State{};
    s_.chunked = info.chunked;
    s_.remaining = static_cast<std::uint64_t>(info.contentLength);
    s_.done = !info.chunked && s_.remaining == 0;
  }

  // Returns the next body bytes, waiting for them; a view into the input,
  // valid until the next call. Empty at the end of the body and after a
  // failure.
  std::string_view next();

  enum class Drop { done, wouldBlock, over, failed };
  // Reads and drops what is left of the body, taking at most bound bytes off
  // the connection over all the calls for this body; every byte counts, the
  // chunked coding's size lines, extensions, line ends and trailers too.
  // Returns done at the end of the body, wouldBlock when a read that may not
  // block finds nothing yet, over when the bound is spent before the end, and
  // failed when the body cannot be read to its end.
  Drop drop(std::uint64_t bound, bool block);

  // Part of the body is still to be read.
  bool left() const { return !s_.done && !s_.failed; }
  // The body cannot be read to its end: broken coding or a failed read.
  bool failed() const { return s_.failed; }
  // A read from the connection failed or met its end.
  bool readFailed() const { return s_.readFailed; }
  // The bytes still to come of a body with a declared length.
  std::uint64_t declaredRest() const { return s_.remaining; }

 private:
  enum class Piece { data, more, wouldBlock, end };
  // Takes one piece of at most budget bytes off the input, reading when it is
  // used up; data leaves the body bytes in out.
  Piece step(bool block, std::uint64_t budget, std::string_view& out);

  struct State {
    bool chunked = false;
    ChunkedDecoder decoder;
    std::uint64_t remaining = 0;  // of a declared length
    bool done = true, failed = false, readFailed = false;
    std::uint64_t taken = 0;      // bytes taken off the input for this body
    bool dropping = false;
    std::uint64_t dropFrom = 0;   // taken when the first drop began
  };

  Input& in_;
  State s_;
};

}  // namespace stile::http
