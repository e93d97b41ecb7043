#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace stile::http {

// The header fields the handler sets on its answer. The server writes them in
// ascending byte order of their names.
class ResponseHeaders {
 public:
  // Replaces every value of the name (compared without regard to case).
  void set(std::string_view name, std::string_view value);
  // Returns the first value of the name, or an empty view.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }
  void clear() { fields_.clear(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// The outcome of a body write: empty when the bytes were taken, else the
// server's report of the failed write.
struct WriteError {
  std::string text;
  explicit operator bool() const { return !text.empty(); }
};

// How a handler answers. Used by the one thread that serves the request.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The fields to send; changes after the header has gone have no effect.
  virtual ResponseHeaders& header() = 0;
  // Fixes the status and the header fields of the answer; only the first call
  // counts. Nothing needs to reach the wire yet.
  virtual void writeHeader(int status) = 0;
  // Writes body bytes, fixing status 200 first when no header was written.
  // The bytes are buffered up to 2,048 bytes and sent when the handler returns,
  // or at once beyond that.
  virtual WriteError write(std::string_view bytes) = 0;
};

}  // namespace stile::http
