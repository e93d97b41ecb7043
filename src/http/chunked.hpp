#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace stile::http {

// Removes the chunked coding from a request body, a byte at a time for the
// size lines and trailers, so it holds nothing of the input itself. Chunk
// extensions are allowed and ignored; trailer fields are read and dropped.
class ChunkedDecoder {
 public:
  enum class Status { data, needMore, done, broken };

  struct Step {
    Status status = Status::needMore;
    std::size_t consumed = 0;  // bytes of the input used up
    std::string_view data;     // body bytes: a view into the input
  };

  // Consumes a prefix of input. Returns data with the body bytes found (after
  // whatever framing preceded them), needMore when the whole input was framing,
  // done once the last chunk and the trailers have ended (nothing after them is
  // consumed), or broken when the coding is malformed (and stays so).
  Step step(std::string_view input);

  bool finished() const { return state_ == State::done; }
  void reset() { *this = ChunkedDecoder{}; }

 private:
  enum class State { size, sizeBlank, extension, sizeLf, data, dataCr, dataLf, trailerStart, trailer, trailerLf, lastLf, done, broken };
  State state_ = State::size;
  std::uint64_t remaining_ = 0;
  bool sized_ = false;  // the size line has a digit
};

}  // namespace stile::http
