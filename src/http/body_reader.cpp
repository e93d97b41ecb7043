/*
 * Hands out a request body in pieces, or discards what is left of it within a byte limit. Both
 * ways go through step, which refills the input only once it is empty, then counts down the
 * declared length or passes the bytes to the chunk decoder. Progress sits in shared state, so a
 * drop carries on where reading stopped.
 */
#include "http/body_reader.hpp"

#include <cstdint>

namespace stile::http {

BodyReader::Piece BodyReader::step(bool block, std::uint64_t budget, std::string_view& out) {
  if (!left()) return Piece::end;
  if (in_.unread().empty()) {
    ssize_t n = in_.fillBody(block);
    if (n == -2) return Piece::wouldBlock;
    if (n <= 0) {
      s_.failed = s_.readFailed = true;
      return Piece::end;
    }
  }
  std::string_view avail = in_.unread();
  // Cut before decoding, so chunk framing is charged to the budget as well as body bytes.
  if (avail.size() > budget) avail = avail.substr(0, static_cast<std::size_t>(budget));
  if (!s_.chunked) {
    std::size_t n = avail.size() < s_.remaining ? avail.size() : static_cast<std::size_t>(s_.remaining);
    in_.consume(n);
    s_.taken += n;
    s_.remaining -= n;
    s_.done = s_.remaining == 0;
    out = avail.substr(0, n);
    return Piece::data;
  }
  ChunkedDecoder::Step st = s_.decoder.step(avail);
  in_.consume(st.consumed);
  s_.taken += st.consumed;
  switch (st.status) {
    case ChunkedDecoder::Status::data: out = st.data; return Piece::data;
    case ChunkedDecoder::Status::done: s_.done = true; return Piece::end;
    case ChunkedDecoder::Status::broken: s_.failed = true; return Piece::end;
    case ChunkedDecoder::Status::needMore: break;
  }
  return Piece::more;
}

std::string_view BodyReader::next() {
  for (;;) {
    std::string_view v;
    switch (step(true, UINT64_MAX, v)) {
      case Piece::data: return v;
      case Piece::end: return {};
      case Piece::more:
      case Piece::wouldBlock: break;
    }
  }
}

BodyReader::Drop BodyReader::drop(std::uint64_t bound, bool block) {
  if (!s_.dropping) {
    s_.dropping = true;
    s_.dropFrom = s_.taken;
  }
  while (left()) {
    std::uint64_t dropped = s_.taken - s_.dropFrom;
    // Tested after left(), so a body of exactly bound bytes still ends as done: with 10 left and a
    // bound of 10, the loop exits first.
    if (dropped >= bound) return Drop::over;
    std::string_view ignored;
    if (step(block, bound - dropped, ignored) == Piece::wouldBlock) return Drop::wouldBlock;
  }
  return s_.failed ? Drop::failed : Drop::done;
}

}  // namespace stile::http
