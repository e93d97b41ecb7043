// Feeds arbitrary bytes to the request head parser whole and in two pieces
// cut where the first byte says; both must give the same outcome.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/request_parser.hpp"

using namespace stile::http;

namespace {

struct Outcome {
  ParseStatus status;
  Refusal refusal;
  std::size_t length;
  std::string path;
  std::size_t fields;
};

Outcome run(const std::string& input, std::size_t cut) {
  std::string buf = input;  // the parser rewrites header names in place
  RequestParser parser;
  Request r;
  HeadInfo info;
  ParseResult res = parser.parse(buf.data(), cut, r, info);
  if (res.status == ParseStatus::needMore) res = parser.parse(buf.data(), buf.size(), r, info);
  Outcome o{res.status, res.refusal, 0, {}, 0};
  if (res) {
    if (info.length == 0 || info.length > buf.size()) std::abort();
    o.length = info.length;
    o.path = std::string(r.path);
    o.fields = r.headers.fields().size();
  }
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::size_t cut = input.empty() ? 0 : data[0] % (input.size() + 1);
  Outcome whole = run(input, input.size());
  Outcome split = run(input, cut);
  if (whole.status != split.status || whole.refusal != split.refusal || whole.length != split.length ||
      whole.path != split.path || whole.fields != split.fields)
    std::abort();
  return 0;
}
