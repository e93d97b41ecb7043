#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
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

// The server behind listenAndServe, in two steps, so that a caller can learn
// the bound address before serving and stop serving from another thread.
class Server {
 public:
  explicit Server(Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on addr. Returns the error's text, or an empty text on success.
  std::string listen(std::string_view addr);
  // The bound "host:port" once listening ("127.0.0.1:41234" for port 0).
  const std::string& address() const { return address_; }
  // Accepts connections and serves each on a thread of its own until
  // accepting fails for good or close() is called; returns the error's text.
  // Connections being served go on after it returns.
  std::string serve();
  // Makes serve() return; safe to call from any thread.
  void close();

 private:
  // Closes the listening socket; serve() does, once accepting has ended.
  void closeListener();

  std::shared_ptr<const Handler> handler_;
  // The listening socket. Only listen() and serve() change it, under fdLock_;
  // close() reads it under the same lock.
  int fd_ = -1;
  std::mutex fdLock_;
  std::atomic<bool> closed_{false};
  std::string address_;
};

}  // namespace stile::http
