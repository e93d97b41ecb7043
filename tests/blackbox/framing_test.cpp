// How answers are framed on the wire when the connection cannot go on.

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "support/service.hpp"

namespace stile::test {
namespace {

// A long answer goes out chunked while the handler runs; a declared rest of
// the body of 256 KiB or more already makes its header say "Connection: close".
TEST(Framing, LongAnswerWithALongRestCloses) {
  isolateNetwork();
  Workdir dir;
  dir.database(
      "CREATE TABLE users(name TEXT, password TEXT, uid TEXT, role TEXT);"
      "INSERT INTO users VALUES('alice', 'wonderland', '1001', 'admin');");
  Service svc(dir, {.mode = "release"});
  ASSERT_TRUE(svc.waitReady());

  std::string password(3000, 'p');
  std::string json = R"({"name":"alice","password":")" + password + R"("})";
  std::string body = "{\n    \"name\": \"alice\",\n    \"password\": \"" + password + "\"\n}";
  char size[16];
  std::snprintf(size, sizeof size, "%zx", body.size());
  Connection c;
  ASSERT_TRUE(c.send("POST /login HTTP/1.1\r\nHost: localhost:8080\r\nContent-Type: application/json\r\nContent-Length: " +
                     std::to_string(json.size() + 1000000) + "\r\n\r\n" + json));
  EXPECT_EQ(normalizeDate(c.readResponse()),
            "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: application/json; charset=utf-8\r\nDate: <date>\r\n"
            "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n" +
                std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n");
  EXPECT_EQ(c.readUntilClose(), "");
  EXPECT_TRUE(c.closedByPeer());
}

}  // namespace
}  // namespace stile::test
