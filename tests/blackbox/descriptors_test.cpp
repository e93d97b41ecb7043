// The service out of file descriptors: each failed accept is logged with its
// growing delay, and serving resumes once descriptors are free again.

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/service.hpp"

namespace stile::test {
namespace {

constexpr std::string_view notFound =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nDate: <date>\r\nContent-Length: 18\r\n\r\n"
    "404 page not found";

// The stderr lines without their "YYYY/MM/DD HH:MM:SS " stamps; a line
// without a stamp of that form is kept whole, so a comparison shows it.
std::vector<std::string> unstampedLines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string line = text.substr(start, nl - start);
    bool stamped = line.size() > 20;
    for (std::size_t i = 0; stamped && i < 20; ++i) {
      char c = line[i];
      char want = "dddd/dd/dd dd:dd:dd "[i];
      stamped = want == 'd' ? (c >= '0' && c <= '9') : c == want;
    }
    out.push_back(stamped ? line.substr(20) : line);
  }
  return out;
}

TEST(Descriptors, AcceptRetriesUntilDescriptorsAreFree) {
  isolateNetwork();
  Workdir dir;
  Service svc(dir, {.mode = "release", .args = {"-c", "ulimit -n 24 && exec \"$0\"", LOGIN_SERVICE_BINARY},
                    .binary = "/bin/sh"});
  ASSERT_TRUE(svc.waitReady());

  // Keep-alive connections, each answered, until the service has no
  // descriptor left for the next one.
  std::vector<std::unique_ptr<Connection>> held;
  for (int i = 0; i < 40 && svc.err().find("retrying in 40ms") == std::string::npos; ++i) {
    auto c = std::make_unique<Connection>();
    c->send("GET /held HTTP/1.1\r\nHost: x\r\n\r\n");
    if (c->readResponse(false, std::chrono::milliseconds(300)).empty()) {
      held.push_back(std::move(c));
      break;  // this one waits in the backlog
    }
    held.push_back(std::move(c));
  }
  for (int i = 0; i < 200 && svc.err().find("retrying in 40ms") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::unique_ptr<Connection> waiting = std::move(held.back());
  held.pop_back();

  // Free the descriptors: the waiting connection is accepted and served.
  held.clear();
  EXPECT_EQ(normalizeDate(waiting->readResponse()), notFound);
  Connection fresh;
  fresh.send("GET /fresh HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(normalizeDate(fresh.readResponse()), notFound);

  std::vector<std::string> lines = unstampedLines(svc.err());
  const char* delays[] = {"5ms", "10ms", "20ms", "40ms"};
  ASSERT_GE(lines.size(), 4u) << svc.err();
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(lines[i], std::string("http: Accept error: accept tcp 127.0.0.1:8080: accept4: too many open files; "
                                    "retrying in ") + delays[i]);
  }
}

}  // namespace
}  // namespace stile::test
