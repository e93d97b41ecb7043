#include "http/server.hpp"

#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "http/connection.hpp"
#include "http/console.hpp"
#include "http/listener.hpp"
#include "http/workers.hpp"

namespace stile::http {
namespace {

// Accepting is retried after a growing delay when it fails for want of file
// descriptors or by a timeout: it starts here, doubles, and stops growing at
// maxRetryDelay.
constexpr std::chrono::milliseconds firstRetryDelay{5};
constexpr std::chrono::milliseconds maxRetryDelay{1000};
// TCP keep-alive: idle time before the first probe and between probes.
constexpr int keepAliveSeconds = 15;

// Whole seconds are written as seconds: 1000 gives "1s", 640 gives "640ms".
std::string delayText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

void tuneConnection(int fd) {
  // Failures are ignored: not every kernel has every option.
  int on = 1, secs = keepAliveSeconds;
  // Small writes go out at once and do not wait for earlier data to be acknowledged.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

// Carries one connection to its thread. run() moves the descriptor and the peer text out, so a
// task can run only once.
class ConnectionTask final : public Task {
 public:
  ConnectionTask(Fd fd, std::string peer, std::shared_ptr<const Handler> handler)
      : fd_(std::move(fd)), peer_(std::move(peer)), handler_(std::move(handler)) {}
  void run() override { serveConnection(std::move(fd_), std::move(peer_), *handler_); }

 private:
  Fd fd_;
  std::string peer_;
  std::shared_ptr<const Handler> handler_;
};

}  // namespace

Server::Server(Handler handler) : handler_(std::make_shared<const Handler>(std::move(handler))) {}

Server::~Server() {
  // serve() sets fd_ to -1 after closing it, which prevents a second close here.
  if (fd_ >= 0) ::close(fd_);
}

std::string Server::listen(std::string_view addr) {
  Listening l = listenTcp(addr);
  if (!l) return l.error;
  std::lock_guard lock(fdLock_);
  fd_ = l.fd.release();
  address_ = l.address;
  return {};
}

void Server::close() {
  closed_ = true;
  // Wakes a blocked accept, which then fails. Under the lock, so that the
  // descriptor is still the listening socket, not a number reused since.
  std::lock_guard lock(fdLock_);
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void Server::closeListener() {
  std::lock_guard lock(fdLock_);
  ::close(fd_);
  fd_ = -1;
}

std::string Server::serve() {
  std::chrono::milliseconds delay{0};
  for (;;) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int conn = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (conn >= 0) {
      delay = std::chrono::milliseconds{0};
      tuneConnection(conn);
      auto task = std::make_unique<ConnectionTask>(Fd(conn), addressText(reinterpret_cast<sockaddr*>(&peer)), handler_);
      // Without a thread the connection is closed unanswered; accepting goes
      // on, and serves again once a thread is free.
      if (int rc = runOnThread(std::move(task)); rc != 0) logLine("http: cannot serve connection: " + errorText(rc));
      continue;
    }
    int err = errno;
    if (closed_) {
      closeListener();
      return "http: Server closed";
    }
    if (err == EINTR || err == ECONNABORTED) continue;
    std::string text = "accept tcp " + address_ + ": accept4: " + errorText(err);
    if (err == EMFILE || err == ENFILE || err == ETIMEDOUT) {
      delay = delay.count() == 0 ? firstRetryDelay : delay * 2;
      if (delay > maxRetryDelay) delay = maxRetryDelay;
      logLine("http: Accept error: " + text + "; retrying in " + delayText(delay));
      std::this_thread::sleep_for(delay);
      continue;
    }
    closeListener();
    return text;
  }
}

// Blocks while serving and returns only with an error text, since serve() has no other end.
std::string listenAndServe(std::string_view addr, Handler handler) {
  Server server(std::move(handler));
  std::string error = server.listen(addr);
  if (!error.empty()) return error;
  return server.serve();
}

}  // namespace stile::http
