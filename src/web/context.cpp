/*
 * Carries one request through its chain of handlers and keeps the state of its answer. A single
 * position, shared by nested next() calls, decides which handler runs, and aborting moves it past
 * the end. The count of written bytes doubles as the mark that the header has gone, after which
 * the status is fixed. The JSON calls build on both: a failure is recorded as an error and then
 * aborts the chain.
 */
#include "web/context.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include <cstdio>
#include <string>

#include "json/decoder.hpp"
#include "json/encoder.hpp"

namespace stile {

Context::Context(http::ResponseWriter& w, http::Request& r, std::span<Handler* const> chain)
    : request(r), writer(w), chain_(chain) {}

void Context::next() {
  // The position starts at -1, so the first call runs handler 0. A handler may call next() to run
  // the rest inside itself; when that returns, the position is past the end and the outer loop
  // stops. If it does not call it, this loop moves on to the next handler.
  ++index_;
  while (index_ < static_cast<std::ptrdiff_t>(chain_.size())) {
    chain_[static_cast<std::size_t>(index_)]->handle(*this);
    ++index_;
  }
}

void Context::abort() { index_ = abortIndex; }

void Context::abortWithStatus(int code) {
  // The status must precede the header. If the header has already gone, neither call has an effect
  // and only the abort remains.
  status(code);
  writeHeaderNow();
  abort();
}

void Context::status(int code) {
  if (code <= 0 || code == status_ || hasWritten()) return;
  status_ = code;
}

void Context::writeHeaderNow() {
  if (hasWritten()) return;
  // From 0 on, hasWritten() is true: the header is sent once and status() changes nothing more.
  written_ = 0;
  writer.writeHeader(status_);
}

http::WriteError Context::write(std::string_view bytes) {
  writeHeaderNow();
  auto err = writer.write(bytes);
  // Failed writes add nothing, so the count can stay 0 although the header was sent.
  if (!err) written_ += static_cast<long>(bytes.size());
  return err;
}

void Context::error(ErrorKind kind, std::string text) { errors_.push_back({kind, std::move(text)}); }

void Context::set(const std::string& key, std::any value) { keys_[key] = std::move(value); }

// The pointer refers to the stored value: a later set() of the same key changes what it shows,
// while other keys leave it valid.
const std::any* Context::get(const std::string& key) const {
  auto it = keys_.find(key);
  return it == keys_.end() ? nullptr : &it->second;
}

namespace {

// IPv6 text: lower-case groups without leading zeros, the first longest run
// of two or more zero groups as "::".
std::string formatIPv6(const unsigned char* b) {
  unsigned groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = (unsigned{b[2 * i]} << 8) | b[2 * i + 1];
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // The strict comparison keeps the first of equal runs, and a lone zero group is written as 0.
    // Groups 1 0 0 2 0 0 3 4 shorten the run at index 1.
    if (j - i >= 2 && j - i > bestLen) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string out;
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      // Skips the run; the loop's own ++i takes the last step.
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    int n = std::snprintf(buf, sizeof buf, "%x", groups[i]);
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

std::string Context::clientIP() const {
  std::string_view addr = request.remoteAddr;
  constexpr std::string_view space = " \t\r\n\v\f";
  auto b = addr.find_first_not_of(space);
  if (b == std::string_view::npos) return {};
  addr = addr.substr(b, addr.find_last_not_of(space) - b + 1);

  std::string_view host = addr;
  if (addr.starts_with('[')) {
    auto close = addr.find(']');
    if (close != std::string_view::npos) host = addr.substr(1, close - 1);
  } else if (auto colon = addr.rfind(':'); colon != std::string_view::npos) {
    host = addr.substr(0, colon);
  }

  // inet_pton needs a terminated string, which a view into the address does not give.
  std::string text(host);
  unsigned char bytes[16];
  char buf[INET_ADDRSTRLEN];
  if (inet_pton(AF_INET, text.c_str(), bytes) == 1) {
    return inet_ntop(AF_INET, bytes, buf, sizeof buf);
  }
  if (inet_pton(AF_INET6, text.c_str(), bytes) == 1) {
    // An IPv4 address mapped into IPv6 is written in dotted form, so a peer reads the same either
    // way.
    static constexpr unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(mapped, mapped + 12, bytes)) return inet_ntop(AF_INET, bytes + 12, buf, sizeof buf);
    return formatIPv6(bytes);
  }
  // Not an address the server would record; shown as it came.
  return text;
}

bool Context::bindJSON(std::span<const json::Field> record) {
  json::Decoder decoder(record, maxBodyBytes);
  json::Status st = json::Status::needMore;
  bool broken = false;
  while (st == json::Status::needMore) {
    // An empty piece means the end of the body or a failure; a missing body counts as an empty
    // one.
    std::string_view piece = request.body ? request.body->next() : std::string_view{};
    if (piece.empty()) {
      // A body cut off (early close, broken chunks) cannot complete a value.
      broken = request.body && request.body->failed();
      st = broken ? json::Status::failed : decoder.finish();
      break;
    }
    st = decoder.feed(piece);
  }
  // Decoding stops as soon as the value is complete, without asking for further pieces.
  if (st == json::Status::done) return true;
  std::string reason = broken ? "request body cannot be read" : decoder.error();
  if (reason.empty()) reason = st == json::Status::tooLarge ? "request body too large" : "invalid JSON";
  error(ErrorKind::bindError, std::move(reason));
  abortWithStatus(st == json::Status::tooLarge ? 413 : 400);
  return false;
}

void Context::json(int code, std::span<const json::Field> record) {
  status(code);
  auto& headers = writer.header();
  // A type set earlier by a handler is kept. Headers must be set before write(), which sends them.
  if (!headers.has("Content-Type")) headers.set("Content-Type", "application/json; charset=utf-8");
  // One buffer per serving thread; a rare large answer does not keep its
  // memory.
  thread_local std::string body;
  constexpr std::size_t keptCapacity = 64 * 1024;
  body.clear();
  json::encodeIndented(record, body);
  auto err = write(body);
  // clear() would keep the capacity; swapping with an empty string releases it.
  if (body.capacity() > keptCapacity) std::string().swap(body);
  if (err) {
    error(ErrorKind::privateError, std::move(err.text));
    abort();
  }
}

}  // namespace stile
