#pragma once

#include <string>

#include "http/server.hpp"
#include "http/socket.hpp"

namespace stile::http {

// Serves the requests of one accepted connection, one after another, until
// the connection ends; then closes it. peer is the client's "host:port".
void serveConnection(Fd fd, std::string peer, const Handler& handler);

}  // namespace stile::http
