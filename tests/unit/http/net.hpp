#pragma once

// Helpers for tests that talk to an in-process server over loopback.

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <vector>
#include <string>
#include <string_view>

namespace stile::http::test {

// Moves the process into a network namespace of its own with its loopback
// up, once. Where that is refused, the host's loopback serves (every server
// binds port 0, so cases never collide).
inline void privateNetwork() {
  static bool done = [] {
    if (unshare(CLONE_NEWNET) != 0) return false;
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    ioctl(s, SIOCGIFFLAGS, &ifr);
    ifr.ifr_flags |= IFF_UP;
    ioctl(s, SIOCSIFFLAGS, &ifr);
    close(s);
    return true;
  }();
  (void)done;
}

// Connects to "127.0.0.1:port"; returns the socket or -1.
inline int dial(const std::string& address) {
  std::size_t colon = address.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
  inet_pton(AF_INET, address.substr(0, colon).c_str(), &sa.sin_addr);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline bool sendText(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads what arrives within the timeout and stops at the end of the stream,
// or once `until` bytes have come (0: no such bound).
inline std::string receive(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(10), std::size_t until = 0) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  while (until == 0 || out.size() < until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
    ssize_t n = recv(fd, buf, until ? std::min(sizeof buf, until - out.size()) : sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Tells whether the peer has closed the connection (within the timeout).
inline bool closedByPeer(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char c;
  return recv(fd, &c, 1, MSG_PEEK) <= 0;
}

// Reads one answer: the head, then a body framed by Content-Length or
// chunked coding (none for HEAD). Returns what came when it stops early.
inline std::string receiveAnswer(int fd, bool head = false) {
  std::string out;
  auto more = [&] {
    std::string got = receive(fd, std::chrono::seconds(10), 1);
    out += got;
    return !got.empty();
  };
  while (out.find("\r\n\r\n") == std::string::npos)
    if (!more()) return out;
  std::size_t bodyAt = out.find("\r\n\r\n") + 4;
  std::string headText = out.substr(0, bodyAt);
  if (head) return out;
  std::size_t field = headText.find("\r\nContent-Length: ");
  if (field != std::string::npos) {
    std::size_t want = bodyAt + std::stoul(headText.substr(field + 18));
    while (out.size() < want)
      if (!more()) break;
  } else if (headText.find("Transfer-Encoding: chunked") != std::string::npos) {
    while (out.size() < bodyAt + 5 || out.compare(out.size() - 5, 5, "0\r\n\r\n") != 0)
      if (!more()) break;
  }
  return out;
}

// Tells whether text has the shape of pattern, where 'd' stands for any
// digit and 'A' for any letter.
inline bool shaped(std::string_view text, std::string_view pattern) {
  if (text.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i], p = pattern[i];
    if (p == 'd' ? !(c >= '0' && c <= '9')
        : p == 'A' ? !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
                   : c != p)
      return false;
  }
  return true;
}

// Replaces the time in every Date field (IMF-fixdate) by "X".
inline std::string normaliseDate(std::string s) {
  for (std::size_t at = s.find("\r\nDate: "); at != std::string::npos; at = s.find("\r\nDate: ", at + 1)) {
    if (shaped(std::string_view(s).substr(at + 8, 31), "AAA, dd AAA dddd dd:dd:dd GMT\r\n")) s.replace(at + 8, 29, "X");
  }
  return s;
}

// The lines of a text, each without its line end.
inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Removes the logger's "YYYY/MM/DD HH:MM:SS " from a line; empty when absent.
inline std::string unstamped(const std::string& line) {
  if (line.size() < 20 || !shaped(std::string_view(line).substr(0, 20), "dddd/dd/dd dd:dd:dd ")) return {};
  return line.substr(20);
}

// A client socket, closed at the end of its scope.
struct Client {
  int fd;
  explicit Client(const std::string& address) : fd(dial(address)) {}
  ~Client() {
    if (fd >= 0) close(fd);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  bool send(std::string_view text) const { return sendText(fd, text); }
  std::string answer(bool head = false) const { return receiveAnswer(fd, head); }
  std::string all() const { return receive(fd); }
};

}  // namespace stile::http::test
