// The service started with some of its standard descriptors closed: what it
// prints must never reach a socket, so no client can stop it by that, and no
// client receives another's output.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/service.hpp"

namespace stile::test {
namespace {

constexpr std::string_view loginRequest =
    "POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: 41\r\n\r\n"
    "{\"name\":\"alice\",\"password\":\"wonderland\"}";

constexpr std::string_view loginAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nDate: <date>\r\nContent-Length: 93\r\n\r\n"
    "{\n    \"uid\": \"1001\",\n    \"name\": \"alice\",\n    \"password\": \"wonderland\",\n    \"role\": \"admin\"\n}";

struct ClosedCase {
  const char* label;
  std::vector<int> closed;
  // Requests, each on a connection of its own, with their answers.
  std::vector<std::pair<std::string_view, std::string_view>> exchanges;
  // A client that connects first and sends nothing.
  bool idleClient;
};

TEST(ClosedDescriptors, PrintsReachNoClient) {
  const ClosedCase cases[] = {
      {"stdout closed",
       {1},
       {{"GET /first HTTP/1.1\r\nHost: x\r\n\r\n", notFound}, {loginRequest, loginAnswer}},
       false},
      {"stderr closed, query with a semicolon",
       {2},
       {{"GET /q?a=1;b=2 HTTP/1.1\r\nHost: x\r\n\r\n", notFound}, {"GET /q?c;d HTTP/1.1\r\nHost: x\r\n\r\n", notFound}},
       false},
      {"stdin and stdout closed", {0, 1}, {{loginRequest, loginAnswer}, {loginRequest, loginAnswer}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    isolateNetwork();
    Workdir dir;
    dir.database(
        "CREATE TABLE users(name TEXT, password TEXT, uid TEXT, role TEXT);"
        "INSERT INTO users VALUES('alice', 'wonderland', '1001', 'admin');");
    Service svc(dir, {.mode = "release", .closed = c.closed});
    ASSERT_TRUE(svc.waitReady());
    std::optional<Connection> idle;
    if (c.idleClient) idle.emplace();
    for (auto& [request, answer] : c.exchanges) {
      Connection conn;
      conn.send(request);
      EXPECT_EQ(normalizeDate(conn.readResponse()), answer);
    }
    EXPECT_FALSE(svc.waitExit(std::chrono::milliseconds(200)).ended);
    if (idle) {
      EXPECT_EQ(idle->readUntilClose(std::chrono::milliseconds(300)), "");
      EXPECT_FALSE(idle->closedByPeer());
    }
  }
}

}  // namespace
}  // namespace stile::test
