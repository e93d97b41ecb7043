#include "http/input.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>

#include "http/request_parser.hpp"

namespace stile::http {
namespace {

// The buffer starts at this size and grows for long heads.
constexpr std::size_t initialBufferBytes = 16384;
// Space always kept free behind the head, where the body is read.
constexpr std::size_t bodyReadBytes = 4096;
constexpr std::size_t maxBufferBytes = maxHeadBytes + 2 * bodyReadBytes;

}  // namespace

Input::Input(int fd) : fd_(fd) {
  // Not zeroed: only the bytes received are ever read, and an idle
  // connection keeps in memory no more pages of its buffer than it has used.
  buf_ = std::make_unique_for_overwrite<char[]>(initialBufferBytes);
  cap_ = initialBufferBytes;
}

ssize_t Input::receive(char* into, std::size_t size, bool block) {
  for (;;) {
    ssize_t n = ::recv(fd_, into, size, block ? 0 : MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (!block && (errno == EAGAIN || errno == EWOULDBLOCK)) return -2;
    return -1;
  }
}

void Input::startHead() {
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

bool Input::roomForHead() {
  if (cap_ - end_ >= 2 * bodyReadBytes) return true;
  if (cap_ >= maxBufferBytes) return cap_ - end_ > bodyReadBytes;
  std::size_t grown = std::min(cap_ * 2, maxBufferBytes);
  auto bigger = std::make_unique_for_overwrite<char[]>(grown);
  std::memcpy(bigger.get(), buf_.get(), end_);
  buf_ = std::move(bigger);
  cap_ = grown;
  return true;
}

ssize_t Input::fillHead() {
  ssize_t n = receive(buf_.get() + end_, cap_ - end_ - bodyReadBytes, true);
  if (n > 0) end_ += static_cast<std::size_t>(n);
  return n;
}

ssize_t Input::fillBody(bool block) {
  if (pos_ == end_) pos_ = end_ = bodyBase_;
  ssize_t n = receive(buf_.get() + end_, cap_ - end_, block);
  if (n > 0) end_ += static_cast<std::size_t>(n);
  return n;
}

}  // namespace stile::http
