#pragma once

#include <string>
#include <string_view>

#include "http/socket.hpp"

namespace stile::http {

// A listening TCP socket, or the error that prevented it.
struct Listening {
  Fd fd;
  std::string address;  // the bound "host:port"
  std::string error;    // "listen tcp 127.0.0.1:8080: bind: address already in use"
  explicit operator bool() const { return error.empty(); }
};

// Resolves the host of addr ("host:port"), takes its first IPv4 address (else
// its first address), and binds and listens there with the system's backlog.
Listening listenTcp(std::string_view addr);

// The backlog to listen with: the first number in
// /proc/sys/net/core/somaxconn, or 128 when there is none that is positive.
int listenBacklog();

}  // namespace stile::http
