// Start-up and end of the service process: the mode, the start-up lines, a
// missing database, a port that is taken, and signals.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/service.hpp"

namespace stile::test {
namespace {

class Startup : public ::testing::Test {
 protected:
  void SetUp() override { isolateNetwork(); }
  Workdir dir;
};

struct ModeCase {
  const char* label;
  std::optional<std::string> mode;
  std::vector<std::string> args;
  std::string_view stdoutText;
};

TEST_F(Startup, EachModeWritesItsStartupOutput) {
  const ModeCase cases[] = {
      {"unset", std::nullopt, {}, debugStartup},
      {"empty", "", {}, debugStartup},
      {"debug", "debug", {}, debugStartup},
      {"arguments change nothing", std::nullopt, {"--port", "9090", "localhost:1"}, debugStartup},
      {"release", "release", {}, ""},
      {"test", "test", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Workdir d;
    Service svc(d, {.mode = c.mode, .args = c.args});
    ASSERT_TRUE(svc.waitReady());
    EXPECT_EQ(svc.out(), c.stdoutText);
    EXPECT_EQ(svc.err(), "");
    // Nothing touches the database at start-up.
    EXPECT_EQ(d.fileSize("database"), -1);
  }
}

TEST_F(Startup, UnknownModeEndsWithStatus2BeforeAnythingElse) {
  for (const char* mode : {"Debug", "RELEASE", " debug", "production"}) {
    SCOPED_TRACE(mode);
    Workdir d;
    d.databaseDir();
    Service svc(d, {.mode = mode});
    Exit e = svc.waitExit();
    ASSERT_TRUE(e.ended);
    EXPECT_TRUE(e.exited);
    EXPECT_EQ(e.code, 2);
    EXPECT_EQ(svc.out(), "");
    std::string head = std::string("panic: stile: mode unknown: ") + mode + " (available mode: debug release test)\n\n";
    EXPECT_EQ(svc.err().substr(0, head.size()), head);
    EXPECT_EQ(d.fileSize("database/data.db"), -1);
  }
}

// A missing database directory shows only at the first lookup: start-up
// succeeds, the lookup fails and the recovery layer reports it (debug mode:
// with the request) and answers 500.
TEST_F(Startup, MissingDatabaseDirectoryFailsTheFirstLogin) {
  Service svc(dir);
  ASSERT_TRUE(svc.waitReady());
  Connection c;
  const std::string body = R"({"name":"alice","password":"x"})";
  c.send("POST /login HTTP/1.1\r\nHost: localhost:8080\r\nContent-Type: application/json\r\nAuthorization: Basic YWxhZGRpbjpvcGVuc2VzYW1l\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(normalizeDate(c.readResponse()), "HTTP/1.1 500 Internal Server Error\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(svc.waitLogLines(1));
  EXPECT_EQ(normalizeLog(svc.out()),
            std::string(debugStartup) + "[STILE] <time> | 500 | <latency> |       127.0.0.1 | POST     \"/login\"\n");

  const std::string err = svc.err();
  const std::size_t headLength = reportHead(err);
  ASSERT_GT(headLength, 0u) << err;
  const std::string dump =
      "POST /login HTTP/1.1\r\nHost: localhost:8080\r\nAuthorization: *\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nContent-Type: application/json\r\n\r\n";
  // The request dump, an empty line, then the exception's text on its own line.
  const std::string expected = dump + "\nunable to open database file: no such file or directory\n";
  EXPECT_EQ(err.substr(headLength, expected.size()), expected);
  EXPECT_TRUE(err.ends_with("\x1b[0m\n")) << err;
  // The failed open creates nothing.
  EXPECT_EQ(dir.fileSize("database"), -1);
}

struct TakenCase {
  const char* label;
  std::optional<std::string> mode;
  std::string_view stdoutText;
  std::string_view stderrText;
};

TEST_F(Startup, PortAlreadyTakenEndsWithStatus0) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(servicePort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(s, 16), 0);

  const TakenCase cases[] = {
      {"debug", std::nullopt, debugStartup,
       "[STILE-debug] [ERROR] listen tcp 127.0.0.1:8080: bind: address already in use\n"},
      {"release", "release", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Workdir d;
    Service svc(d, {.mode = c.mode});
    Exit e = svc.waitExit();
    ASSERT_TRUE(e.ended);
    EXPECT_TRUE(e.exited);
    EXPECT_EQ(e.code, 0);
    EXPECT_EQ(svc.out(), c.stdoutText);
    EXPECT_EQ(svc.err(), c.stderrText);
  }
  ::close(s);
}

// An interrupt or termination ends the process by that signal, also with a
// request in flight (here one whose body is still awaited): its client sees
// the connection closed without an answer.
TEST_F(Startup, InterruptAndTerminationEndTheProcessBySignal) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    Workdir d;
    d.database("CREATE TABLE users(name, password, uid, role);");
    Service svc(d, {.mode = "release"});
    ASSERT_TRUE(svc.waitReady());
    Connection c;
    c.send("POST /login HTTP/1.1\r\nHost: localhost:8080\r\nContent-Length: 40\r\n\r\n{\"name\":");
    svc.signal(sig);
    Exit e = svc.waitExit();
    ASSERT_TRUE(e.ended);
    EXPECT_FALSE(e.exited);
    EXPECT_EQ(e.signal, sig);
    EXPECT_EQ(c.readUntilClose(), "");
    EXPECT_TRUE(c.closedByPeer());
    EXPECT_EQ(svc.out(), "");
  }
}

}  // namespace
}  // namespace stile::test
