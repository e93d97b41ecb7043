#include "http/connection.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <poll.h>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

#include "http/body_reader.hpp"
#include "http/console.hpp"
#include "http/content_type.hpp"
#include "http/date.hpp"
#include "http/framing.hpp"
#include "http/input.hpp"
#include "http/request_parser.hpp"

namespace stile::http {
namespace {

using std::string_view;

// Body bytes of an answer are gathered up to this many; beyond it the answer
// goes out in chunks.
constexpr std::size_t bodyBufferBytes = 2048;
// Unread request body the server reads and drops to keep the connection.
constexpr std::uint64_t maxDrainBytes = 262144;
// The same for the body of an OPTIONS * request.
constexpr std::uint64_t maxOptionsDrainBytes = 4096;
// How long a closing connection waits for its client to stop sending.
constexpr int lingerMillis = 500;
// The answer's header text starts at this size; a much larger one is not kept.
constexpr std::size_t headerTextBytes = 512;

constexpr string_view continueAnswer = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr string_view semicolonLine =
    "http: URL query contains semicolon, which is no longer a supported separator; parts of the "
    "query may be stripped when parsed; see https://url.spec.whatwg.org/#urlencoded-parsing";

iovec piece(const void* data, std::size_t size) { return iovec{const_cast<void*>(data), size}; }

class Connection;

class RequestBody final : public Body {
 public:
  explicit RequestBody(Connection& c) : c_(c) {}
  string_view next() override;
  bool failed() const override;

 private:
  Connection& c_;
};

class Connection final : public ResponseWriter {
 public:
  Connection(Fd fd, std::string peer, const Handler& handler)
      : fd_(std::move(fd)), peer_(std::move(peer)), handler_(handler), in_(fd_.get()), body_(in_), requestBody_(*this) {
    request_.remoteAddr = peer_;
    request_.body = &requestBody_;
    header_.reserve(headerTextBytes);
  }

  void serve();

  // ResponseWriter
  ResponseHeaders& header() override;
  void writeHeader(int status) override;
  WriteError write(string_view bytes) override;

  // Body
  string_view nextBody();
  bool bodyFailed() const { return body_.failed(); }

 private:
  enum class Head { complete, refused, gone };
  Head readHead();
  void answerRefusal(Refusal why);
  void decideConnection(bool hasLength);
  void dropRest(bool block);
  bool stayOpen();
  void releaseSpare();
  void buildHeader(bool withLength, std::uint64_t length, string_view firstBytes);
  bool send(iovec* pieces, int count);
  void sendPiece(string_view bytes);
  void finish();
  void lingeringClose();

  // What one request and its answer have made of the connection so far; set
  // afresh for each request.
  struct Exchange {
    bool isHead = false;
    std::uint64_t dropBound = maxDrainBytes;  // unread body dropped to keep the connection
    std::uint64_t closeAt = maxDrainBytes;    // a declared rest this long closes at once
    bool bodyStarted = false;                 // the handler has asked for the body
    bool dropLater = false;                   // the unread body is dropped after the answer
    bool handlerDone = false;
    int status = 0;
    bool fixed = false, headerSent = false, chunkedOut = false, close = false;
    std::int64_t declared = -1;  // a Content-Length the handler set itself
    std::uint64_t written = 0;   // body bytes the handler wrote
    std::size_t used = 0;        // of out_
  };

  Fd fd_;
  std::string peer_;
  const Handler& handler_;

  Input in_;
  BodyReader body_;
  RequestBody requestBody_;
  RequestParser parser_;
  Request request_;
  HeadInfo info_;
  bool lastWasPost_ = false;

  Exchange x_;
  bool writeFailed_ = false;
  std::string writeError_;
  // Storage reused from one answer to the next.
  ResponseHeaders headers_, ignored_;
  char out_[bodyBufferBytes];
  std::string header_;
};

string_view RequestBody::next() { return c_.nextBody(); }
bool RequestBody::failed() const { return c_.bodyFailed(); }

Connection::Head Connection::readHead() {
  in_.startHead();
  parser_.reset();

  // A client may end a POST body with extra line ends; up to four are skipped.
  for (int skip = lastWasPost_ ? 4 : 0; skip > 0; --skip) {
    if (in_.unread().empty()) {
      in_.roomForHead();
      if (in_.fillHead() <= 0) return Head::gone;
    }
    char c = in_.unread().front();
    if (c != '\r' && c != '\n') break;
    in_.consume(1);
  }

  for (;;) {
    ParseResult r = parser_.parse(in_.unreadData(), in_.unread().size(), request_, info_);
    if (r.status == ParseStatus::complete) break;
    if (r.status == ParseStatus::broken) {
      answerRefusal(r.refusal);
      return Head::refused;
    }
    if (!in_.roomForHead()) {
      answerRefusal(Refusal::headTooLarge);
      return Head::refused;
    }
    ssize_t n = in_.fillHead();
    if (n <= 0) {
      // Nothing of a request yet: the client is done. Part of a head: 400.
      if (n == 0 && !in_.unread().empty()) answerRefusal(Refusal::badRequest);
      return Head::gone;
    }
  }
  in_.consume(info_.length);
  in_.startBody();
  return Head::complete;
}

void Connection::answerRefusal(Refusal why) {
  if (why == Refusal::expectationFailed) {
    header_.assign(request_.major == 1 && request_.minor == 0 ? "HTTP/1.0" : "HTTP/1.1");
    header_.append(" 417 Expectation Failed\r\nDate: ").append(currentDate());
    header_.append("\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    iovec v = piece(header_.data(), header_.size());
    sendAll(fd_.get(), &v, 1);
    return;
  }
  string_view text = refusalAnswer(why);
  iovec v = piece(text.data(), text.size());
  sendAll(fd_.get(), &v, 1);
  if (why == Refusal::headTooLarge) lingeringClose();
}

void Connection::serve() {
  for (;;) {
    Head h = readHead();
    if (h != Head::complete) return;
    body_.start(info_);
    headers_.clear();
    x_ = Exchange{};
    x_.isHead = request_.method == "HEAD";
    lastWasPost_ = request_.method == "POST";

    if (request_.method == "OPTIONS" && request_.target == "*") {
      // Answered here: 200 with no body; a body is dropped up to a small bound.
      x_.dropBound = maxOptionsDrainBytes;
      x_.closeAt = maxOptionsDrainBytes + 1;
      writeHeader(200);
    } else {
      handler_(*this, request_);
      if (request_.rawQuery.find(';') != string_view::npos) logLine(semicolonLine);
    }
    x_.handlerDone = true;
    finish();
    if (!stayOpen()) return;
    releaseSpare();
  }
}

// Between requests a connection keeps no more than an ordinary request needs,
// however long the last head was: an idle connection can last for ever.
void Connection::releaseSpare() {
  in_.startHead();
  parser_.release();
  request_.headers.release();
  if (header_.capacity() > 8 * headerTextBytes) {
    std::string().swap(header_);
    header_.reserve(headerTextBytes);
  }
}

// After the answer: drops what is still due of the body and tells whether the
// connection goes on, closing it when not.
bool Connection::stayOpen() {
  // The answer is out; the rest of the body may still be on its way.
  if (x_.dropLater && !x_.close && !writeFailed_) dropRest(true);
  if (writeFailed_ || body_.readFailed()) return false;
  if (x_.declared >= 0 && static_cast<std::uint64_t>(x_.declared) != x_.written) x_.close = true;
  if (x_.close) {
    lingeringClose();
    return false;
  }
  return true;
}

string_view Connection::nextBody() {
  if (!x_.bodyStarted) {
    x_.bodyStarted = true;
    // The client holds its body back until told to go on, unless the answer
    // has begun already.
    if (info_.expectContinue && body_.left() && !x_.headerSent && x_.written == 0) {
      iovec v = piece(continueAnswer.data(), continueAnswer.size());
      send(&v, 1);
    }
  }
  return body_.next();
}

// Drops the unread body within its bound; a body longer than that, or one
// that cannot be read to its end, closes the connection.
void Connection::dropRest(bool block) {
  switch (body_.drop(x_.dropBound, block)) {
    case BodyReader::Drop::done: x_.dropLater = false; break;
    case BodyReader::Drop::wouldBlock: x_.dropLater = true; break;
    case BodyReader::Drop::over:
    case BodyReader::Drop::failed: x_.close = true; break;
  }
}

ResponseHeaders& Connection::header() {
  if (!x_.fixed) return headers_;
  ignored_.clear();
  return ignored_;
}

void Connection::writeHeader(int status) {
  if (x_.fixed) return;
  x_.fixed = true;
  x_.status = status;
  string_view length = headers_.get("Content-Length");
  if (!length.empty()) {
    std::int64_t n = 0;
    bool ok = true;
    for (char c : length) {
      if (c < '0' || c > '9' || n > (INT64_MAX - 9) / 10) ok = false;
      else n = n * 10 + (c - '0');
    }
    if (ok) x_.declared = n;
  }
}

// Decides, as the header goes out, whether the connection stays open after
// the answer.
void Connection::decideConnection(bool hasLength) {
  Fate fate = decideFate({.request = request_,
                          .head = info_,
                          .bodyLeft = body_.left(),
                          .bodyFailed = body_.failed(),
                          .declaredRest = body_.declaredRest(),
                          .closeAt = x_.closeAt,
                          .answerHasLength = hasLength});
  x_.close = fate == Fate::close;
  if (fate != Fate::dropFirst) return;
  // While the handler runs, the body is still its own.
  if (x_.handlerDone) dropRest(false);
  else x_.dropLater = true;
}

void Connection::buildHeader(bool withLength, std::uint64_t length, string_view firstBytes) {
  bool http10 = request_.major == 1 && request_.minor == 0;
  int status = x_.fixed ? x_.status : 200;
  if (withLength && !bodyAllowed(status)) withLength = false;
  if (x_.declared >= 0) withLength = false;  // the handler's own field says it
  decideConnection(withLength || x_.declared >= 0);
  // Only a body that outgrew the buffer while the handler ran goes in chunks.
  x_.chunkedOut = !withLength && x_.declared < 0 && !http10 && !x_.handlerDone && bodyAllowed(status);
  string_view sniffed;
  if (!firstBytes.empty() && !headers_.has("Content-Type") && bodyAllowed(status))
    sniffed = detectContentType(firstBytes);
  writeAnswerHead(header_, {.http10 = http10,
                            .status = status,
                            .fields = &headers_,
                            .sniffed = sniffed,
                            .withLength = withLength || x_.declared >= 0,
                            .lengthField = withLength && !(x_.isHead && length == 0),
                            .length = length,
                            .keepAliveAsked = info_.keepAlive,
                            .close = x_.close,
                            .chunked = x_.chunkedOut});
  x_.headerSent = true;
}

bool Connection::send(iovec* pieces, int count) {
  if (writeFailed_) return false;
  int err = sendAll(fd_.get(), pieces, count);
  if (err == 0) return true;
  writeFailed_ = true;
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  std::string where = getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&local), &len) == 0
                          ? addressText(reinterpret_cast<sockaddr*>(&local))
                          : std::string();
  writeError_ = "write tcp " + where + "->" + peer_ + ": write: " + errorText(err);
  return false;
}

// Sends one piece of a body that did not fit the buffer, the header first
// when it has not gone.
void Connection::sendPiece(string_view bytes) {
  iovec v[4];
  int n = 0;
  if (!x_.headerSent) {
    buildHeader(false, 0, bytes);
    v[n++] = piece(header_.data(), header_.size());
  }
  if (x_.isHead) {
    send(v, n);
    return;
  }
  char size[24];
  if (x_.chunkedOut) {
    int len = std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
    v[n++] = piece(size, static_cast<std::size_t>(len));
  }
  v[n++] = piece(bytes.data(), bytes.size());
  if (x_.chunkedOut) v[n++] = piece("\r\n", 2);
  send(v, n);
}

WriteError Connection::write(string_view bytes) {
  if (!x_.fixed) writeHeader(200);
  if (writeFailed_) return {writeError_};
  if (!bodyAllowed(x_.status) || bytes.empty()) return {};
  x_.written += bytes.size();
  if (x_.isHead) {
    // Nothing is sent, but the length tells what the body would be.
    if (!x_.headerSent && x_.written > bodyBufferBytes) sendPiece({});
    return {writeError_};
  }
  while (bytes.size() > bodyBufferBytes - x_.used) {
    if (x_.used == 0) {
      sendPiece(bytes);
      return {writeError_};
    }
    std::size_t k = bodyBufferBytes - x_.used;
    std::memcpy(out_ + x_.used, bytes.data(), k);
    bytes.remove_prefix(k);
    x_.used = bodyBufferBytes;
    sendPiece({out_, x_.used});
    x_.used = 0;
    if (writeFailed_) return {writeError_};
  }
  std::memcpy(out_ + x_.used, bytes.data(), bytes.size());
  x_.used += bytes.size();
  return {};
}

// Sends what is left of the answer once the handler has returned.
void Connection::finish() {
  if (!x_.fixed) writeHeader(200);
  std::size_t used = x_.isHead ? 0 : x_.used;
  if (!x_.headerSent) {
    buildHeader(true, x_.isHead ? x_.written : x_.used, {out_, used});
    iovec v[2] = {piece(header_.data(), header_.size()), piece(out_, used)};
    send(v, 2);
    return;
  }
  if (x_.isHead) return;
  if (x_.chunkedOut) {
    char size[24];
    int len = std::snprintf(size, sizeof size, "%zx\r\n", used);
    iovec v[4] = {piece(size, used ? static_cast<std::size_t>(len) : 0), piece(out_, used),
                  piece("\r\n", used ? 2 : 0), piece("0\r\n\r\n", 5)};
    send(v, 4);
  } else {
    // An HTTP/1.0 body without a length, or one of a length the handler set.
    iovec v = piece(out_, used);
    send(&v, 1);
  }
}

// Shuts the sending side, lets the client's remaining bytes arrive for a
// while so that they do not reset the connection before it has read the
// answer, and closes.
void Connection::lingeringClose() {
  ::shutdown(fd_.get(), SHUT_WR);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(lingerMillis);
  char sink[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd_.get(), POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    ssize_t n = ::recv(fd_.get(), sink, sizeof sink, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
  }
  fd_.reset();
}

}  // namespace

void serveConnection(Fd fd, std::string peer, const Handler& handler) {
  auto c = std::make_unique<Connection>(std::move(fd), std::move(peer), handler);
  c->serve();
}

}  // namespace stile::http
