#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <sys/types.h>

namespace stile::http {

// A connection's input buffer. [pos, end) is unread. A head is read into the
// buffer from its start; the body is read into the space behind the head, so
// that the head's views stay valid while the handler reads the body.
class Input {
 public:
  explicit Input(int fd);

  // The bytes received and not yet used up; valid until the next fill.
  std::string_view unread() const { return {buf_.get() + pos_, end_ - pos_}; }
  char* unreadData() { return buf_.get() + pos_; }
  void consume(std::size_t n) { pos_ += n; }

  // Moves what a client sent ahead to the start of the buffer, for the next
  // head; the buffer goes back to its first size after a long head.
  void startHead();
  // Makes room for a read of the head, growing the buffer up to its limit.
  // Returns false when the buffer is at its largest and full.
  bool roomForHead();
  // Reads more of the head behind what is buffered. Returns the bytes read,
  // 0 at the end of the stream or -1 on an error.
  ssize_t fillHead();
  // Marks the end of the head: body reads reuse the space from here on.
  void startBody() { bodyBase_ = pos_; }
  // Reads more of the body once the unread bytes are used up. Returns the
  // bytes read, 0 at the end of the stream, -1 on an error, or -2 when a read
  // that may not block finds nothing.
  ssize_t fillBody(bool block);

 private:
  ssize_t receive(char* into, std::size_t size, bool block);

  int fd_;
  std::unique_ptr<char[]> buf_;
  std::size_t cap_ = 0, pos_ = 0, end_ = 0, bodyBase_ = 0;
};

}  // namespace stile::http
