// Feeds arbitrary bodies to the decoder in one piece and in two, and checks
// that both give the same outcome and fields, that decoded fields are valid
// UTF-8, and that their encoding is too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/decoder.hpp"
#include "json/encoder.hpp"
#include "json/utf8.hpp"

namespace {

using stile::json::Decoder;
using stile::json::Field;
using stile::json::Status;

// Small enough that inputs of the fuzzer's usual lengths reach the bound.
constexpr std::size_t maxBytes = 2048;

struct Result {
  Status status;
  std::string name;
  std::string password;
};

Result decode(std::string_view first, std::string_view second) {
  Result r{Status::needMore, "", ""};
  const Field fields[] = {{"name", &r.name}, {"password", &r.password}};
  Decoder decoder(fields, maxBytes);
  r.status = decoder.feed(first);
  if (r.status == Status::needMore) r.status = decoder.feed(second);
  if (r.status == Status::needMore) r.status = decoder.finish();
  return r;
}

bool validUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t length = stile::json::detail::validSequence(p + i, s.size() - i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  // The first byte picks the split point, in proportion to the body's length.
  const std::size_t at = body.size() * data[0] / 255;

  Result whole = decode(body, {});
  const Result split = decode(body.substr(0, at), body.substr(at));
  if (whole.status != split.status || whole.name != split.name || whole.password != split.password) std::abort();
  if (whole.status != Status::done && (!whole.name.empty() || !whole.password.empty())) std::abort();
  if (!validUtf8(whole.name) || !validUtf8(whole.password)) std::abort();

  // The encoder must turn any bytes, not only decoded ones, into valid UTF-8.
  whole.password.append(body);
  const Field fields[] = {{"name", &whole.name}, {"password", &whole.password}};
  std::string out;
  stile::json::encodeIndented(fields, out);
  if (!validUtf8(out)) std::abort();
  return 0;
}
