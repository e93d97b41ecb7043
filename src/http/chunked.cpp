/*
 * Decodes chunked coding as a state machine that looks at framing one byte at a time and passes
 * body bytes on as slices of the caller's input. The state, the bytes left in the chunk and the
 * digit flag survive between calls, so input may be cut anywhere. A caller must skip the consumed
 * bytes and call again with what follows; done and broken are final.
 */
#include "http/chunked.hpp"

#include "http/ascii.hpp"

namespace stile::http {
namespace {

// The largest chunk size taken: far beyond any real body, and well inside 64
// bits so that neither the size nor a count of body bytes can overflow. The
// value is bounded, not the digits, so leading zeros are free.
constexpr std::uint64_t maxChunkSize = (std::uint64_t{1} << 60) - 1;

}  // namespace

ChunkedDecoder::Step ChunkedDecoder::step(std::string_view input) {
  std::size_t i = 0;
  auto broken = [&] {
    state_ = State::broken;
    return Step{Status::broken, i, {}};
  };
  if (state_ == State::broken) return broken();
  if (state_ == State::done) return {Status::done, 0, {}};
  while (i < input.size()) {
    char c = input[i];
    switch (state_) {
      case State::size: {
        int v = ascii::hexValue(c);
        if (v >= 0) {
          // Tested before multiplying: a value of at most 2^56 - 1 becomes at most 2^60 - 1 with
          // one more digit. "1a" gives 1, then 1 * 16 + 10 = 26.
          if (remaining_ > maxChunkSize >> 4) return broken();
          sized_ = true;
          remaining_ = remaining_ * 16 + static_cast<unsigned>(v);
        } else if (!sized_) {
          return broken();
        } else if (c == ';') {
          state_ = State::extension;
        } else if (c == ' ' || c == '\t') {
          state_ = State::sizeBlank;
        } else if (c == '\r') {
          state_ = State::sizeLf;
        } else {
          return broken();
        }
        break;
      }
      case State::sizeBlank:
        if (c == ';') state_ = State::extension;
        else if (c == '\r') state_ = State::sizeLf;
        else if (c != ' ' && c != '\t') return broken();
        break;
      case State::extension:
        if (c == '\r') state_ = State::sizeLf;
        else if (c == '\n') return broken();
        break;
      case State::sizeLf:
        if (c != '\n') return broken();
        // A zero size marks the last chunk, so no data follows, only trailers.
        state_ = remaining_ == 0 ? State::trailerStart : State::data;
        break;
      case State::data: {
        std::size_t n = input.size() - i;
        if (n > remaining_) n = static_cast<std::size_t>(remaining_);
        remaining_ -= n;
        if (remaining_ == 0) state_ = State::dataCr;
        // The count includes framing passed earlier in this call: "3\r\nabc" consumes 6 bytes and
        // yields 3.
        return {Status::data, i + n, input.substr(i, n)};
      }
      case State::dataCr:
        if (c != '\r') return broken();
        state_ = State::dataLf;
        break;
      case State::dataLf:
        if (c != '\n') return broken();
        state_ = State::size;
        // remaining_ is already 0 here, but without this reset an empty size line would pass as a
        // zero chunk.
        sized_ = false;
        break;
      case State::trailerStart:
        // A CR at the start of a line means an empty line, which ends the trailers.
        if (c == '\r') state_ = State::lastLf;
        else if (c == '\n') return broken();
        else state_ = State::trailer;
        break;
      case State::trailer:
        if (c == '\r') state_ = State::trailerLf;
        else if (c == '\n') return broken();
        break;
      case State::trailerLf:
        if (c != '\n') return broken();
        state_ = State::trailerStart;
        break;
      case State::lastLf:
        if (c != '\n') return broken();
        state_ = State::done;
        return {Status::done, i + 1, {}};
      case State::done:
      case State::broken:
        break;
    }
    ++i;
  }
  return {Status::needMore, i, {}};
}

}  // namespace stile::http
