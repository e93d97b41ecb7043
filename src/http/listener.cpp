/*
 * Turns a "host:port" text into a listening TCP socket, or into an error text that names the
 * failed step. Control runs once from top to bottom: split the address, check the port, resolve
 * the host, pick one result, then create, set up, bind and listen. Only the picked address is
 * tried; a failure there does not move on to the next.
 */
#include "http/listener.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>

#include "http/ascii.hpp"

namespace stile::http {
namespace {

std::string lowerText(const char* text) {
  std::string s = text;
  for (char& c : s) c = ascii::lower(c);
  return s;
}

// Frees the resolver's list on every way out. It must live until after the bind, because the
// chosen entry points into the list.
struct AddrInfoList {
  addrinfo* head = nullptr;
  ~AddrInfoList() {
    if (head) freeaddrinfo(head);
  }
};

}  // namespace

int listenBacklog() {
  std::FILE* f = std::fopen("/proc/sys/net/core/somaxconn", "re");
  if (!f) return 128;
  long n = 0;
  int got = std::fscanf(f, "%ld", &n);
  std::fclose(f);
  if (got != 1 || n <= 0) return 128;
  // Caps the value so that it fits the int that listen takes.
  return n > 0x7fffffff ? 0x7fffffff : static_cast<int>(n);
}

Listening listenTcp(std::string_view addr) {
  Listening out;
  // The last colon splits, so the colons in "[::1]:8080" stay with the host, which loses its
  // brackets below.
  std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    out.error = "listen tcp: address " + std::string(addr) + ": missing port in address";
    return out;
  }
  std::string host(addr.substr(0, colon));
  std::string_view portText = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned long port = 0;
  // Five digits are enough for 65535, and they keep the sum of a port that passes from
  // overflowing.
  bool portOk = !portText.empty() && portText.size() <= 5;
  for (char c : portText) {
    if (c < '0' || c > '9') portOk = false;
    else port = port * 10 + static_cast<unsigned long>(c - '0');
  }
  if (!portOk || port > 65535) {
    out.error = "listen tcp: address " + std::string(addr) + ": invalid port";
    return out;
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = host.empty() ? AI_PASSIVE : 0;
  AddrInfoList list;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), nullptr, &hints, &list.head);
  if (rc != 0 || !list.head) {
    std::string reason;
    if (rc == EAI_NONAME || rc == EAI_NODATA || rc == 0) reason = "no such host";
    else if (rc == EAI_SYSTEM) reason = errorText(errno);
    else reason = lowerText(gai_strerror(rc));
    out.error = "listen tcp: lookup " + host + ": " + reason;
    return out;
  }
  const addrinfo* chosen = list.head;
  for (const addrinfo* a = list.head; a; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      chosen = a;
      break;
    }
  }

  // The port is written into this copy, since the lookup was made without a service.
  sockaddr_storage bound{};
  std::memcpy(&bound, chosen->ai_addr, chosen->ai_addrlen);
  if (bound.ss_family == AF_INET) reinterpret_cast<sockaddr_in*>(&bound)->sin_port = htons(static_cast<uint16_t>(port));
  else reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port = htons(static_cast<uint16_t>(port));
  auto* sa = reinterpret_cast<sockaddr*>(&bound);
  std::string where = addressText(sa);
  auto fail = [&](const char* step) {
    out.fd.reset();
    out.error = "listen tcp " + where + ": " + step + ": " + errorText(errno);
    return std::move(out);
  };

  out.fd.reset(::socket(bound.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!out.fd) return fail("socket");
  int on = 1, off = 0;
  // Switched off explicitly, so the system's default does not decide whether an IPv6 wildcard
  // socket also takes IPv4 peers. It has to be set before the bind.
  if (bound.ss_family == AF_INET6 &&
      setsockopt(out.fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0)
    return fail("setsockopt");
  // Lets a restarted server bind while old connections on the port are still in TIME_WAIT.
  if (setsockopt(out.fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return fail("setsockopt");
  if (::bind(out.fd.get(), sa, chosen->ai_addrlen) != 0) return fail("bind");
  if (::listen(out.fd.get(), listenBacklog()) != 0) return fail("listen");

  // Reads back the bound address, which shows the real port when port 0 was asked for. If this
  // fails, the requested address is reported.
  socklen_t len = sizeof bound;
  if (getsockname(out.fd.get(), sa, &len) == 0) where = addressText(sa);
  out.address = where;
  return out;
}

}  // namespace stile::http
