// POST /login as a client sees it: the exact answer and the exact standard
// output (the printed name, a failed lookup's error text, the log line).

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "support/service.hpp"

namespace stile::test {
namespace {

using namespace std::string_literals;

// The accounts of most cases. The last row holds values that need escaping in
// JSON: a byte 0xFF (not UTF-8), '<', '&', '>' and a NUL.
constexpr std::string_view accounts = R"(
CREATE TABLE users(name TEXT, password TEXT, uid TEXT, role TEXT);
INSERT INTO users VALUES('alice', 'wonderland', '1001', 'admin');
INSERT INTO users VALUES('', '', '0', 'guest');
INSERT INTO users VALUES('odd', 'pw', CAST(X'31FF32' AS TEXT), CAST(X'3C6126623E0063' AS TEXT));
)";

// The indented JSON answer of members whose values are given already escaped.
std::string json(std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  std::string out = "{\n";
  std::size_t i = 0;
  for (auto& [key, value] : members) {
    out += "    \"" + std::string(key) + "\": \"" + std::string(value) + "\"";
    out += ++i < members.size() ? ",\n" : "\n";
  }
  return out + "}";
}

std::string input(std::string_view name, std::string_view password) {
  return json({{"name", name}, {"password", password}});
}

std::string row(std::string_view uid, std::string_view name, std::string_view password, std::string_view role) {
  return json({{"uid", uid}, {"name", name}, {"password", password}, {"role", role}});
}

std::string_view reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 413: return "Content Too Large";
    case 500: return "Internal Server Error";
  }
  return "?";
}

// The answer as normalizeDate leaves it: a JSON answer, or one with no body.
std::string answer(int status, std::string_view body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason(status)) + "\r\n";
  if (!body.empty()) out += "Content-Type: application/json; charset=utf-8\r\n";
  return out + "Date: <date>\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

std::string logLine(int status) {
  return "[STILE] <time> | " + std::to_string(status) + " | <latency> |       127.0.0.1 | POST     \"/login\"\n";
}

struct Case {
  const char* label;
  std::string request;
  int status;
  std::string body;     // the answer's body
  std::string printed;  // standard output before the log line
};

// One service in release mode (no start-up lines) on a fresh directory.
class Login : public ::testing::Test {
 protected:
  void SetUp() override { isolateNetwork(); }

  // Starts the service; with a schema, on a database made from it.
  void start(std::optional<std::string_view> schema = accounts) {
    if (schema) dir.database(*schema);
    svc.emplace(dir, ServiceOptions{.mode = "release"});
    ASSERT_TRUE(svc->waitReady());
  }

  // What standard output gained since the last call, once it holds the log
  // line of one more request; normalised.
  std::string nextOutput() {
    EXPECT_TRUE(svc->waitLogLines(++requests_)) << svc->out();
    std::string out = svc->out();
    std::string part = out.substr(seen_);
    seen_ = out.size();
    return normalizeLog(part);
  }

  // Sends each request on a connection of its own and checks the answer and
  // what the request added to standard output.
  void run(std::initializer_list<Case> cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.label);
      Connection conn;
      conn.send(c.request);
      EXPECT_EQ(normalizeDate(conn.readResponse()), answer(c.status, c.body));
      EXPECT_EQ(nextOutput(), c.printed + logLine(c.status));
    }
  }

  Workdir dir;
  std::optional<Service> svc;

 private:
  std::size_t requests_ = 0;
  std::size_t seen_ = 0;
};

TEST_F(Login, OutcomesOfTheHandler) {
  start();
  const std::string noRows = "sql: no rows in result set";
  run({
      {"passwords equal", loginPost(R"({"name":"alice","password":"wonderland"})"), 200,
       row("1001", "alice", "wonderland", "admin"), "alice"},
      {"one byte more", loginPost(R"({"name":"alice","password":"wonderland!"})"), 405, input("alice", "wonderland!"), "alice"},
      {"one byte less", loginPost(R"({"name":"alice","password":"wonderlan"})"), 405, input("alice", "wonderlan"), "alice"},
      {"letter case differs", loginPost(R"({"name":"alice","password":"Wonderland"})"), 405, input("alice", "Wonderland"), "alice"},
      {"no such name", loginPost(R"({"name":"carol","password":"x"})"), 406, input("carol", "x"), "carol" + noRows},
      {"keys in capitals", loginPost(R"({"NAME":"alice","PassWord":"wonderland"})"), 200,
       row("1001", "alice", "wonderland", "admin"), "alice"},
      {"bytes after the object", loginPost(R"({"name":"alice","password":"wonderland"} trailing [)"), 200,
       row("1001", "alice", "wonderland", "admin"), "alice"},
      {"two empty passwords, empty name printed as nothing", loginPost(R"({"name":"","password":""})"), 200,
       row("0", "", "", "guest"), ""},
      {"empty object", loginPost("{}"), 200, row("0", "", "", "guest"), ""},
      {"null", loginPost("null"), 200, row("0", "", "", "guest"), ""},
      {"empty name, other password", loginPost(R"({"name":"","password":"x"})"), 405, input("", "x"), ""},
      {"stored values escaped", loginPost(R"({"name":"odd","password":"pw"})"), 200,
       row("1\\ufffd2", "odd", "pw", "\\u003ca\\u0026b\\u003e\\u0000c"), "odd"},
      {"submitted values escaped, printed as they are", loginPost(R"({"name":"<a&b>","password":"\u0000"})"), 406,
       input("\\u003ca\\u0026b\\u003e", "\\u0000"), "<a&b>" + noRows},
      {"control characters in the printed name", loginPost(R"({"name":"a\nb\u0000\u007f\u0085\u001b\t\u0007","password":""})"),
       406, input("a\\nb\\u0000\x7f\xc2\x85\\u001b\\t\\u0007", ""), "a\\nb\\x00\\x7f\\u0085\\x1b\\t\\a" + noRows},
  });
}

TEST_F(Login, BodiesThatDoNotDecodeGet400) {
  dir.databaseDir();
  start(std::nullopt);
  run({
      {"empty body", loginPost(""), 400, "", ""},
      {"blanks and line ends", loginPost(" \t\r\n \n"), 400, "", ""},
      {"top-level array", loginPost(R"([{"name":"alice"}])"), 400, "", ""},
      {"number as name", loginPost(R"({"name":1,"password":"wonderland"})"), 400, "", ""},
      {"number as name, then a string", loginPost(R"({"name":1,"name":"alice","password":"wonderland"})"), 400, "", ""},
      {"body ends inside the value", loginPost(R"({"name":"alice","pass)"), 400, "", ""},
      {"no Content-Length", "POST /login HTTP/1.1\r\nHost: localhost:8080\r\n\r\n", 400, "", ""},
  });
  // None of them reached the database, which would have created the file.
  EXPECT_EQ(dir.fileSize("database/data.db"), -1);
}

TEST_F(Login, ChunkedBody) {
  start();
  run({
      {"two chunks",
       "POST /login HTTP/1.1\r\nHost: localhost:8080\r\nTransfer-Encoding: chunked\r\n\r\n"
       "10\r\n{\"name\":\"alice\",\r\n18\r\n\"password\":\"wonderland\"}\r\n0\r\n\r\n",
       200, row("1001", "alice", "wonderland", "admin"), "alice"},
  });
}

// A body whose first value is complete is answered without waiting for the
// rest of the declared length.
TEST_F(Login, FirstValueCompleteBeforeTheDeclaredLength) {
  start();
  Connection c;
  c.send("POST /login HTTP/1.1\r\nHost: localhost:8080\r\nContent-Length: 1000\r\n\r\n"
         R"({"name":"alice","password":"wonderland"})");
  std::string r = normalizeDate(c.readResponse());
  const std::string body = row("1001", "alice", "wonderland", "admin");
  EXPECT_TRUE(r.starts_with("HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nDate: <date>\r\n")) << r;
  EXPECT_TRUE(r.ends_with("\r\n\r\n" + body)) << r;
  EXPECT_EQ(nextOutput(), "alice" + logLine(200));
}

// The connection closes before the declared length: the first value cannot be
// read to its end.
TEST_F(Login, BodyCutShortByTheClient) {
  start();
  Connection c;
  c.send("POST /login HTTP/1.1\r\nHost: localhost:8080\r\nContent-Length: 100\r\n\r\n{\"name\":\"alice\",");
  c.shutdownWrite();
  EXPECT_EQ(normalizeDate(c.readResponse()),
            "HTTP/1.1 400 Bad Request\r\nDate: <date>\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(nextOutput(), logLine(400));
}

TEST_F(Login, BodyOverTheBoundGets413) {
  start();
  constexpr std::size_t bound = 1'048'576;
  // A string that has not ended when the bound is passed.
  std::string body = R"({"name":")" + std::string(bound + 1000, 'a');
  Connection c;
  c.send(loginPost(body));  // the server may stop reading early; the answer counts
  EXPECT_EQ(normalizeDate(c.readResponse()), answer(413, ""));
  EXPECT_EQ(nextOutput(), logLine(413));
}

TEST_F(Login, RequestsInSequenceOnOneConnection) {
  start();
  Connection c;
  const std::string ok = loginPost(R"({"name":"alice","password":"wonderland"})");
  const std::string wrong = loginPost(R"({"name":"alice","password":"x"})");
  const std::string none = loginPost(R"({"name":"bob","password":"x"})");
  c.send(ok);
  EXPECT_EQ(normalizeDate(c.readResponse()), answer(200, row("1001", "alice", "wonderland", "admin")));
  c.send(wrong);
  EXPECT_EQ(normalizeDate(c.readResponse()), answer(405, input("alice", "x")));
  // Two requests sent ahead in one write are answered in order.
  c.send(none + ok);
  EXPECT_EQ(normalizeDate(c.readResponse()), answer(406, input("bob", "x")));
  EXPECT_EQ(normalizeDate(c.readResponse()), answer(200, row("1001", "alice", "wonderland", "admin")));
  ASSERT_TRUE(svc->waitLogLines(4));
  EXPECT_EQ(normalizeLog(svc->out()),
            "alice" + logLine(200) + "alice" + logLine(405) + "bobsql: no rows in result set" + logLine(406) + "alice" +
                logLine(200));
  EXPECT_FALSE(c.closedByPeer());
}

// Rows that cannot be read: the submitted values come back with 406, and the
// error text follows the printed name.
TEST_F(Login, RowsThatCannotBeRead) {
  struct RowCase {
    const char* label;
    std::string_view schema;
    std::string printed;
  };
  const RowCase cases[] = {
      {"five columns",
       "CREATE TABLE users(name, password, uid, role, extra);"
       "INSERT INTO users VALUES('alice', 'pw', '1', 'admin', 'x');",
       "alicesql: expected 5 destination arguments in Scan, not 4"},
      {"NULL uid",
       "CREATE TABLE users(name, password, uid, role);"
       "INSERT INTO users VALUES('alice', 'pw', NULL, 'admin');",
       "alicesql: Scan error on column index 2, name \"uid\": converting NULL to string is unsupported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Workdir d;
    d.database(c.schema);
    Service s(d, {.mode = "release"});
    ASSERT_TRUE(s.waitReady());
    Connection conn;
    conn.send(loginPost(R"({"name":"alice","password":"pw"})"));
    EXPECT_EQ(normalizeDate(conn.readResponse()), answer(406, input("alice", "pw")));
    ASSERT_TRUE(s.waitLogLines(1));
    EXPECT_EQ(normalizeLog(s.out()), c.printed + logLine(406));
  }
}

// A lookup whose statement cannot be prepared: a report on standard error
// (release mode: no request dump), 500 with no body, nothing printed.
TEST_F(Login, StatementThatCannotBePrepared) {
  struct PrepareCase {
    const char* label;
    void (*setUp)(const Workdir&);
    std::string text;
    long fileSizeAfter;
  };
  const PrepareCase cases[] = {
      {"not a database",
       [](const Workdir& d) { d.writeFile("database/data.db", std::string(1024, 'x')); },
       "file is not a database", 1024},
      {"no users table, the file is created empty", [](const Workdir& d) { d.databaseDir(); }, "no such table: users", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Workdir d;
    c.setUp(d);
    Service s(d, {.mode = "release"});
    ASSERT_TRUE(s.waitReady());
    Connection conn;
    conn.send(loginPost(R"({"name":"alice","password":"pw"})"));
    EXPECT_EQ(normalizeDate(conn.readResponse()), answer(500, ""));
    ASSERT_TRUE(s.waitLogLines(1));
    EXPECT_EQ(normalizeLog(s.out()), logLine(500));
    const std::string err = s.err();
    const std::size_t head = reportHead(err);
    ASSERT_GT(head, 0u) << err;
    EXPECT_EQ(err.substr(head, c.text.size() + 1), c.text + "\n");
    EXPECT_TRUE(err.ends_with("\x1b[0m\n")) << err;
    EXPECT_EQ(d.fileSize("database/data.db"), c.fileSizeAfter);
  }
}

}  // namespace
}  // namespace stile::test
