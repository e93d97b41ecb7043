// Feeds arbitrary bytes to the chunked body decoder whole and in two pieces
// cut where the first byte says; both must decode the same body and end the
// same way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/chunked.hpp"

using namespace stile::http;

namespace {

struct Outcome {
  ChunkedDecoder::Status status = ChunkedDecoder::Status::needMore;
  std::string body;
  std::size_t consumed = 0;
};

Outcome run(std::string_view input, std::size_t cut) {
  ChunkedDecoder d;
  Outcome o;
  std::size_t at = 0;
  for (std::size_t end : {cut, input.size()}) {
    while (at < end) {
      ChunkedDecoder::Step s = d.step(input.substr(at, end - at));
      if (s.consumed > end - at) std::abort();
      at += s.consumed;
      o.body.append(s.data);
      if (s.status == ChunkedDecoder::Status::done || s.status == ChunkedDecoder::Status::broken) {
        o.status = s.status;
        o.consumed = at;
        return o;
      }
      if (s.consumed == 0) std::abort();  // a step always makes progress
    }
  }
  o.consumed = at;
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::size_t cut = input.empty() ? 0 : data[0] % (input.size() + 1);
  Outcome whole = run(input, input.size());
  Outcome split = run(input, cut);
  if (whole.status != split.status || whole.body != split.body || whole.consumed != split.consumed) std::abort();
  return 0;
}
