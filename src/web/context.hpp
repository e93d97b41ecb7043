#pragma once

#include <any>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.hpp"
#include "http/response.hpp"
#include "json/record.hpp"

namespace stile {

class Context;
using HandlerFunc = void (*)(Context&);

// A handler of a chain: a plain function or one of the web layer's layers.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void handle(Context& c) = 0;
  virtual std::string_view name() const = 0;
};

enum class ErrorKind { privateError, bindError };

struct RecordedError {
  ErrorKind kind;
  std::string text;
};

// The web layer's state for one request, handed to each handler of its chain.
class Context {
 public:
  // The bound on a JSON body: a first value that has not ended within this
  // many bytes is refused with 413, so one request cannot hold unbounded
  // memory.
  static constexpr std::size_t maxBodyBytes = 1 << 20;

  Context(http::ResponseWriter& writer, http::Request& request,
          std::span<Handler* const> chain);

  http::Request& request;
  http::ResponseWriter& writer;

  // Runs the rest of the chain and returns when its last handler has. The
  // engine starts each chain by calling it.
  void next();
  // Ends the chain after the current handler; waiting layers still finish.
  void abort();
  bool aborted() const { return index_ >= abortIndex; }
  // Sets the status, sends the header with no body, and aborts.
  void abortWithStatus(int status);

  // Sets the status while nothing has been written; 0 or less, or the current
  // status, changes nothing.
  void status(int code);
  int statusCode() const { return status_; }
  // Bytes of body written, or -1 while not even the header has gone.
  long written() const { return written_; }
  bool hasWritten() const { return written_ >= 0; }
  // Sends the header if it has not gone, then hands the bytes to the server.
  http::WriteError write(std::string_view bytes);
  // Sends the header with the current status if it has not gone.
  void writeHeaderNow();

  // Records an error of the request, kept in the order recorded.
  void error(ErrorKind kind, std::string text);
  const std::vector<RecordedError>& errors() const { return errors_; }

  void set(const std::string& key, std::any value);
  const std::any* get(const std::string& key) const;

  // The peer's address in canonical form, without the port.
  std::string clientIP() const;

  // Decodes the body as JSON into the record. On failure answers 400 with no
  // body (413 when the body exceeds the decoder's bound), records a bind
  // error, and returns false.
  bool bindJSON(std::span<const json::Field> record);

  // Answers with the status and the record as indented JSON, content type
  // "application/json; charset=utf-8". A failed write is recorded as a
  // private error and aborts; the caller is not told.
  void json(int status, std::span<const json::Field> record);

 private:
  // Past the end of every chain; far enough that the increments of the
  // continues still waiting never bring the position back into range.
  static constexpr std::ptrdiff_t abortIndex = PTRDIFF_MAX / 2;

  std::span<Handler* const> chain_;
  std::ptrdiff_t index_ = -1;
  int status_ = 200;
  long written_ = -1;
  std::vector<RecordedError> errors_;
  std::map<std::string, std::any> keys_;
};

}  // namespace stile
