#pragma once

#include <string>
#include <sys/socket.h>
#include <sys/uio.h>

namespace stile::http {

// Owns one file descriptor and closes it when destroyed.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release();
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// The system's text for an errno value, in lower case ("broken pipe").
std::string errorText(int err);

// "host:port" of a socket address, an IPv6 host in square brackets.
std::string addressText(const sockaddr* addr);

// Sends every byte of the pieces with MSG_NOSIGNAL, so a peer that went away
// never raises SIGPIPE. Returns 0, or the errno of the failed send.
int sendAll(int fd, iovec* pieces, int count);

}  // namespace stile::http
