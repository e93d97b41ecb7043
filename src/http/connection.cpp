#include "http/connection.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <memory>
#include <poll.h>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

#include "http/ascii.hpp"
#include "http/chunked.hpp"
#include "http/console.hpp"
#include "http/content_type.hpp"
#include "http/date.hpp"
#include "http/request_parser.hpp"
#include "http/status.hpp"

namespace stile::http {
namespace {

using std::string_view;

// Body bytes of an answer are gathered up to this many; beyond it the answer
// goes out in chunks.
constexpr std::size_t bodyBufferBytes = 2048;
// Unread request body the server reads and drops to keep the connection.
constexpr std::size_t maxDrainBytes = 262144;
// The same for the body of an OPTIONS * request.
constexpr std::size_t maxOptionsDrainBytes = 4096;
// The connection's buffer starts at this size and grows for long heads.
constexpr std::size_t initialBufferBytes = 16384;
// The answer's header text starts at this size; a larger one is not kept.
constexpr std::size_t headerTextBytes = 512;
// Space always kept free behind the head, where the body is read.
constexpr std::size_t bodyReadBytes = 4096;
constexpr std::size_t maxBufferBytes = maxHeadBytes + 2 * bodyReadBytes;
// How long a closing connection waits for its client to stop sending.
constexpr int lingerMillis = 500;

constexpr string_view continueAnswer = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr string_view semicolonLine =
    "http: URL query contains semicolon, which is no longer a supported separator; parts of the "
    "query may be stripped when parsed; see https://url.spec.whatwg.org/#urlencoded-parsing";

bool bodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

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
      : fd_(std::move(fd)), peer_(std::move(peer)), handler_(handler), body_(*this) {
    // Not zeroed: only the bytes received are ever read, and an idle
    // connection keeps in memory no more pages of its buffer than it has used.
    buf_ = std::make_unique_for_overwrite<char[]>(initialBufferBytes);
    cap_ = initialBufferBytes;
    request_.remoteAddr = peer_;
    request_.body = &body_;
    header_.reserve(headerTextBytes);
  }

  void serve();

  // ResponseWriter
  ResponseHeaders& header() override;
  void writeHeader(int status) override;
  WriteError write(string_view bytes) override;

  // Body
  string_view nextBody();
  bool bodyFailed() const { return bodyFailed_; }

 private:
  enum class Head { complete, refused, gone };
  Head readHead();
  void compactInput();
  void releaseSpare();
  ssize_t receive(char* into, std::size_t size, bool block);
  bool ensureRoom();
  string_view readBody(bool block);
  bool bodyLeft() const { return !bodyDone_ && !bodyFailed_; }
  void dropBody(bool block);
  void startRequest();
  void answerRefusal(Refusal why);
  void decideConnection(bool hasLength);
  void buildHeader(bool withLength, std::uint64_t length, string_view firstBytes);
  bool send(iovec* pieces, int count);
  void sendPiece(string_view bytes);
  void finish();
  void lingeringClose();

  Fd fd_;
  std::string peer_;
  const Handler& handler_;
  RequestBody body_;

  // The connection's input: [pos_, end_) is unread; the head starts at
  // headStart_; body reads reuse the space from bodyBase_ on.
  std::unique_ptr<char[]> buf_;
  std::size_t cap_ = 0, pos_ = 0, end_ = 0, headStart_ = 0, bodyBase_ = 0;
  bool readFailed_ = false;

  RequestParser parser_;
  Request request_;
  HeadInfo info_;
  bool lastWasPost_ = false;

  // The request body.
  ChunkedDecoder chunked_;
  std::uint64_t remaining_ = 0;
  bool bodyDone_ = false, bodyFailed_ = false, wouldBlock_ = false, bodyStarted_ = false;
  std::size_t drainBound_ = maxDrainBytes, drained_ = 0;
  std::uint64_t drainCloseAt_ = maxDrainBytes;  // a declared rest this long closes at once
  bool drainLater_ = false;

  // The answer.
  ResponseHeaders headers_, ignored_;
  int status_ = 0;
  bool fixed_ = false, headerSent_ = false, handlerDone_ = false, isHead_ = false;
  bool chunkedOut_ = false, closeAfter_ = false, writeFailed_ = false;
  std::int64_t declared_ = -1;  // a Content-Length the handler set itself
  std::uint64_t written_ = 0;
  std::size_t used_ = 0;
  char out_[bodyBufferBytes];
  std::string header_;
  std::string writeError_;
};

string_view RequestBody::next() { return c_.nextBody(); }
bool RequestBody::failed() const { return c_.bodyFailed(); }

ssize_t Connection::receive(char* into, std::size_t size, bool block) {
  for (;;) {
    ssize_t n = ::recv(fd_.get(), into, size, block ? 0 : MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (!block && (errno == EAGAIN || errno == EWOULDBLOCK)) return -2;
    return -1;
  }
}

// Makes sure a read for the head has room while keeping bodyReadBytes free
// behind it. Returns false when the buffer is at its largest and full.
bool Connection::ensureRoom() {
  if (cap_ - end_ >= 2 * bodyReadBytes) return true;
  if (cap_ >= maxBufferBytes) return cap_ - end_ > bodyReadBytes;
  std::size_t grown = std::min(cap_ * 2, maxBufferBytes);
  auto bigger = std::make_unique_for_overwrite<char[]>(grown);
  std::memcpy(bigger.get(), buf_.get(), end_);
  buf_ = std::move(bigger);
  cap_ = grown;
  return true;
}

// Moves what a client sent ahead to the start of the buffer, which goes back
// to its first size after a long head.
void Connection::compactInput() {
  std::size_t left = end_ - pos_;
  if (cap_ > initialBufferBytes && left + 2 * bodyReadBytes <= initialBufferBytes) {
    auto smaller = std::make_unique_for_overwrite<char[]>(initialBufferBytes);
    std::memcpy(smaller.get(), buf_.get() + pos_, left);
    buf_ = std::move(smaller);
    cap_ = initialBufferBytes;
  } else if (pos_ > 0) {
    std::memmove(buf_.get(), buf_.get() + pos_, left);
  }
  pos_ = 0;
  end_ = left;
}

// Between requests a connection keeps no more than an ordinary request needs,
// however long the last head was: an idle connection can last for ever.
void Connection::releaseSpare() {
  compactInput();
  parser_.release();
  request_.headers.release();
  if (header_.capacity() > 8 * headerTextBytes) {
    std::string().swap(header_);
    header_.reserve(headerTextBytes);
  }
}

Connection::Head Connection::readHead() {
  compactInput();
  headStart_ = 0;
  parser_.reset();

  // A client may end a POST body with extra line ends; up to four are skipped.
  for (int skip = lastWasPost_ ? 4 : 0; skip > 0; --skip) {
    if (headStart_ == end_) {
      ensureRoom();
      ssize_t n = receive(buf_.get() + end_, cap_ - end_ - bodyReadBytes, true);
      if (n <= 0) return Head::gone;
      end_ += static_cast<std::size_t>(n);
    }
    if (buf_[headStart_] != '\r' && buf_[headStart_] != '\n') break;
    ++headStart_;
  }

  for (;;) {
    ParseResult r = parser_.parse(buf_.get() + headStart_, end_ - headStart_, request_, info_);
    if (r.status == ParseStatus::complete) break;
    if (r.status == ParseStatus::broken) {
      answerRefusal(r.refusal);
      return Head::refused;
    }
    if (!ensureRoom()) {
      answerRefusal(Refusal::headTooLarge);
      return Head::refused;
    }
    ssize_t n = receive(buf_.get() + end_, cap_ - end_ - bodyReadBytes, true);
    if (n <= 0) {
      // Nothing of a request yet: the client is done. Part of a head: 400.
      if (n == 0 && end_ > headStart_) answerRefusal(Refusal::badRequest);
      return Head::gone;
    }
    end_ += static_cast<std::size_t>(n);
  }
  pos_ = bodyBase_ = headStart_ + info_.length;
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

void Connection::startRequest() {
  remaining_ = static_cast<std::uint64_t>(info_.contentLength);
  chunked_.reset();
  bodyDone_ = !info_.chunked && remaining_ == 0;
  bodyFailed_ = wouldBlock_ = bodyStarted_ = drainLater_ = false;
  drained_ = 0;
  headers_.clear();
  status_ = 0;
  fixed_ = headerSent_ = handlerDone_ = chunkedOut_ = closeAfter_ = false;
  declared_ = -1;
  written_ = 0;
  used_ = 0;
  isHead_ = request_.method == "HEAD";
}

void Connection::serve() {
  for (;;) {
    Head h = readHead();
    if (h != Head::complete) return;
    startRequest();
    lastWasPost_ = request_.method == "POST";

    if (request_.method == "OPTIONS" && request_.target == "*") {
      // Answered here: 200 with no body; a body is dropped up to a small bound.
      drainBound_ = maxOptionsDrainBytes;
      drainCloseAt_ = maxOptionsDrainBytes + 1;
      writeHeader(200);
    } else {
      drainBound_ = drainCloseAt_ = maxDrainBytes;
      handler_(*this, request_);
      if (request_.rawQuery.find(';') != string_view::npos) logLine(semicolonLine);
    }
    handlerDone_ = true;
    finish();

    if (drainLater_ && !closeAfter_ && !writeFailed_) {
      // The answer is out; the rest of the body may still be on its way.
      dropBody(true);
      if (bodyLeft() || bodyFailed_) closeAfter_ = true;
    }
    if (writeFailed_ || readFailed_) return;
    if (declared_ >= 0 && static_cast<std::uint64_t>(declared_) != written_) closeAfter_ = true;
    if (closeAfter_) {
      lingeringClose();
      return;
    }
    releaseSpare();
  }
}

string_view Connection::nextBody() {
  if (!bodyStarted_) {
    bodyStarted_ = true;
    // The client holds its body back until told to go on, unless the answer
    // has begun already.
    if (info_.expectContinue && bodyLeft() && !headerSent_ && written_ == 0) {
      iovec v = piece(continueAnswer.data(), continueAnswer.size());
      send(&v, 1);
    }
  }
  return readBody(true);
}

string_view Connection::readBody(bool block) {
  wouldBlock_ = false;
  while (bodyLeft()) {
    if (pos_ == end_) {
      pos_ = end_ = bodyBase_;
      ssize_t n = receive(buf_.get() + end_, cap_ - end_, block);
      if (n == -2) {
        wouldBlock_ = true;
        return {};
      }
      if (n <= 0) {
        bodyFailed_ = readFailed_ = true;
        return {};
      }
      end_ += static_cast<std::size_t>(n);
    }
    string_view avail(buf_.get() + pos_, end_ - pos_);
    if (!info_.chunked) {
      std::size_t n = avail.size() < remaining_ ? avail.size() : static_cast<std::size_t>(remaining_);
      pos_ += n;
      remaining_ -= n;
      bodyDone_ = remaining_ == 0;
      return avail.substr(0, n);
    }
    ChunkedDecoder::Step s = chunked_.step(avail);
    pos_ += s.consumed;
    switch (s.status) {
      case ChunkedDecoder::Status::data: return s.data;
      case ChunkedDecoder::Status::done: bodyDone_ = true; return {};
      case ChunkedDecoder::Status::broken: bodyFailed_ = true; return {};
      case ChunkedDecoder::Status::needMore: break;
    }
  }
  return {};
}

// Reads and drops the unread body up to the bound; when more is left, or the
// declared length shows it, the answer closes the connection.
void Connection::dropBody(bool block) {
  if (!info_.chunked && drained_ + remaining_ >= drainCloseAt_) {
    closeAfter_ = true;
    return;
  }
  while (bodyLeft()) {
    string_view v = readBody(block);
    if (wouldBlock_) {
      drainLater_ = true;
      return;
    }
    drained_ += v.size();
    if (drained_ > drainBound_) {
      closeAfter_ = true;
      return;
    }
  }
  if (bodyFailed_) closeAfter_ = true;
}

ResponseHeaders& Connection::header() {
  if (!fixed_) return headers_;
  ignored_.clear();
  return ignored_;
}

void Connection::writeHeader(int status) {
  if (fixed_) return;
  fixed_ = true;
  status_ = status;
  string_view length = headers_.get("Content-Length");
  if (!length.empty()) {
    std::int64_t n = 0;
    bool ok = true;
    for (char c : length) {
      if (c < '0' || c > '9' || n > (INT64_MAX - 9) / 10) ok = false;
      else n = n * 10 + (c - '0');
    }
    if (ok) declared_ = n;
  }
}

// Decides, as the header goes out, whether the connection stays open after
// the answer.
void Connection::decideConnection(bool hasLength) {
  bool http11 = request_.major > 1 || request_.minor >= 1;
  if (http11) {
    closeAfter_ = info_.close || info_.preface || (info_.expectContinue && bodyLeft());
  } else {
    closeAfter_ = !(info_.keepAlive && hasLength);
  }
  if (!closeAfter_ && bodyLeft()) {
    // While the handler runs, the body is still its own.
    if (handlerDone_) dropBody(false);
    else drainLater_ = true;
  }
  if (bodyFailed_) closeAfter_ = true;
}

void Connection::buildHeader(bool withLength, std::uint64_t length, string_view firstBytes) {
  bool http10 = request_.major == 1 && request_.minor == 0;
  int status = fixed_ ? status_ : 200;
  if (withLength && !bodyAllowed(status)) withLength = false;
  if (declared_ >= 0) withLength = false;  // the handler's own field says it
  decideConnection(withLength || declared_ >= 0);
  // Only a body that outgrew the buffer while the handler ran goes in chunks.
  chunkedOut_ = !withLength && declared_ < 0 && !http10 && !handlerDone_ && bodyAllowed(status);

  header_.assign(http10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  char code[16];
  int n = std::snprintf(code, sizeof code, "%03d ", status);
  header_.append(code, static_cast<std::size_t>(n)).append(reasonPhrase(status)).append("\r\n");

  // The handler's fields in ascending byte order of their names, with a
  // guessed Content-Type among them when a body has none.
  const auto& fields = headers_.fields();
  string_view sniffed;
  if (!firstBytes.empty() && !headers_.has("Content-Type") && bodyAllowed(status))
    sniffed = detectContentType(firstBytes);
  const std::pair<std::string, std::string>* order[64];
  std::vector<const std::pair<std::string, std::string>*> many;
  const std::pair<std::string, std::string>** sorted = order;
  if (fields.size() > 64) {
    many.resize(fields.size());
    sorted = many.data();
  }
  for (std::size_t i = 0; i < fields.size(); ++i) sorted[i] = &fields[i];
  std::sort(sorted, sorted + fields.size(), [](auto* a, auto* b) { return a->first < b->first; });
  auto appendField = [&](string_view name, string_view value) {
    header_.append(name).append(": ");
    // A line end inside a value would start a field of its own.
    for (char c : value) header_.push_back(c == '\r' || c == '\n' ? ' ' : c);
    header_.append("\r\n");
  };
  bool sniffedDone = sniffed.empty();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!sniffedDone && sorted[i]->first > string_view("Content-Type")) {
      appendField("Content-Type", sniffed);
      sniffedDone = true;
    }
    appendField(sorted[i]->first, sorted[i]->second);
  }
  if (!sniffedDone) appendField("Content-Type", sniffed);

  if (!headers_.has("Date")) header_.append("Date: ").append(currentDate()).append("\r\n");
  if (withLength && !(isHead_ && length == 0)) header_.append("Content-Length: ").append(std::to_string(length)).append("\r\n");
  if (http10) {
    // An HTTP/1.0 connection ends after its answer unless the client asked to
    // keep it and the answer has a length; only then is the field written.
    if (info_.keepAlive && withLength) header_.append(closeAfter_ ? "Connection: close\r\n" : "Connection: keep-alive\r\n");
  } else if (closeAfter_) {
    header_.append("Connection: close\r\n");
  }
  if (chunkedOut_) header_.append("Transfer-Encoding: chunked\r\n");
  header_.append("\r\n");
  headerSent_ = true;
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
  if (!headerSent_) {
    buildHeader(false, 0, bytes);
    v[n++] = piece(header_.data(), header_.size());
  }
  if (isHead_) {
    send(v, n);
    return;
  }
  char size[24];
  if (chunkedOut_) {
    int len = std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
    v[n++] = piece(size, static_cast<std::size_t>(len));
  }
  v[n++] = piece(bytes.data(), bytes.size());
  if (chunkedOut_) v[n++] = piece("\r\n", 2);
  send(v, n);
}

WriteError Connection::write(string_view bytes) {
  if (!fixed_) writeHeader(200);
  if (writeFailed_) return {writeError_};
  if (!bodyAllowed(status_) || bytes.empty()) return {};
  written_ += bytes.size();
  if (isHead_) {
    // Nothing is sent, but the length tells what the body would be.
    if (!headerSent_ && written_ > bodyBufferBytes) sendPiece({});
    return {writeError_};
  }
  while (bytes.size() > bodyBufferBytes - used_) {
    if (used_ == 0) {
      sendPiece(bytes);
      return {writeError_};
    }
    std::size_t k = bodyBufferBytes - used_;
    std::memcpy(out_ + used_, bytes.data(), k);
    bytes.remove_prefix(k);
    used_ = bodyBufferBytes;
    sendPiece({out_, used_});
    used_ = 0;
    if (writeFailed_) return {writeError_};
  }
  std::memcpy(out_ + used_, bytes.data(), bytes.size());
  used_ += bytes.size();
  return {};
}

// Sends what is left of the answer once the handler has returned.
void Connection::finish() {
  if (!fixed_) writeHeader(200);
  if (!headerSent_) {
    buildHeader(true, isHead_ ? written_ : used_, {out_, isHead_ ? 0 : used_});
    iovec v[2] = {piece(header_.data(), header_.size()), piece(out_, isHead_ ? 0 : used_)};
    send(v, 2);
    return;
  }
  if (isHead_) return;
  if (chunkedOut_) {
    char size[24];
    int len = std::snprintf(size, sizeof size, "%zx\r\n", used_);
    iovec v[4] = {piece(size, used_ ? static_cast<std::size_t>(len) : 0), piece(out_, used_),
                  piece("\r\n", used_ ? 2 : 0), piece("0\r\n\r\n", 5)};
    send(v, 4);
  } else {
    iovec v = piece(out_, used_);
    send(&v, 1);
    if (declared_ < 0) closeAfter_ = true;  // an HTTP/1.0 body ends with the connection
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
