#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "http/request.hpp"
#include "http/response.hpp"

namespace stile::http {

// Called once per request, on the thread that serves its connection. The
// answer is finished after the call returns.
using Handler = std::function<void(ResponseWriter&, Request&)>;

// Listens on addr ("host:port") and serves each connection on a thread of its
// own until listening or accepting fails for good. Returns the error's text,
// for instance "listen tcp 127.0.0.1:8080: bind: address already in use".
std::string listenAndServe(std::string_view addr, Handler handler);

}  // namespace stile::http
