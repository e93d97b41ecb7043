#pragma once

// Stand-ins for the HTTP server's writer and body, and a capture of a
// standard stream, for the web layer's unit tests.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "http/request.hpp"
#include "http/response.hpp"
#include "support/like.hpp"

namespace stile::test {

// Records what the handler hands to the server, in order.
class FakeWriter : public http::ResponseWriter {
 public:
  http::ResponseHeaders& header() override { return headers; }
  void writeHeader(int code) override {
    ++headerCalls;
    if (status == 0) status = code;
  }
  http::WriteError write(std::string_view bytes) override {
    if (status == 0) status = 200;
    if (!failWrites.empty()) return {failWrites};
    body += bytes;
    return {};
  }

  http::ResponseHeaders headers;
  int status = 0;  // 0 until the header has been sent
  int headerCalls = 0;
  std::string body;
  std::string failWrites;  // when set, every write fails with this text
};

// A body handed over in fixed pieces, optionally ending in a failure.
class FakeBody : public http::Body {
 public:
  explicit FakeBody(std::vector<std::string> pieces, bool fails = false)
      : pieces_(std::move(pieces)), fails_(fails) {}
  std::string_view next() override {
    ++calls;
    if (index_ < pieces_.size()) return pieces_[index_++];
    failed_ = fails_;
    return {};
  }
  bool failed() const override { return failed_; }
  int calls = 0;

 private:
  std::vector<std::string> pieces_;
  std::size_t index_ = 0;
  bool fails_;
  bool failed_ = false;
};

inline http::Request makeRequest(std::string_view method, std::string_view path) {
  http::Request r;
  r.method = method;
  r.target = path;
  r.path = path;
  r.host = "example";
  r.remoteAddr = "127.0.0.1:50000";
  return r;
}

// Sends a descriptor (1 or 2) to a temporary file while it lives.
class Capture {
 public:
  explicit Capture(int fd) : fd_(fd) {
    char name[] = "/tmp/stile-capture-XXXXXX";
    file_ = mkstemp(name);
    unlink(name);
    saved_ = dup(fd_);
    dup2(file_, fd_);
  }
  ~Capture() {
    restore();
    if (file_ >= 0) close(file_);
  }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // Stops the capture and returns everything written.
  std::string text() {
    restore();
    std::string out;
    char buf[4096];
    ssize_t n;
    lseek(file_, 0, SEEK_SET);
    while ((n = read(file_, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    dup2(saved_, fd_);
    close(saved_);
    saved_ = -1;
  }
  int fd_;
  int file_ = -1;
  int saved_ = -1;
};

}  // namespace stile::test

#include <sys/wait.h>

#include <functional>

namespace stile::test {

// What a function run in a child process wrote and how the child ended.
struct ChildRun {
  int exitCode = -1;  // -1 when ended by a signal
  std::string out;
  std::string err;
};

// Runs fn in a forked child with standard output and error captured; the
// child exits with status 0 when fn returns.
inline ChildRun runInChild(const std::function<void()>& fn) {
  char outName[] = "/tmp/stile-out-XXXXXX";
  char errName[] = "/tmp/stile-err-XXXXXX";
  int out = mkstemp(outName), err = mkstemp(errName);
  unlink(outName);
  unlink(errName);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out, 1);
    dup2(err, 2);
    fn();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ChildRun run;
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  auto slurp = [](int fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    lseek(fd, 0, SEEK_SET);
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
    close(fd);
    return s;
  };
  run.out = slurp(out);
  run.err = slurp(err);
  return run;
}

}  // namespace stile::test
