// Databases on which SQLite recurses deeply: a symbolic link loop or a long
// chain of links for data.db, and a users view that nests deep or unites many
// selects. Each is served on the connection's thread like any other lookup.

#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "support/service.hpp"

namespace stile::test {
namespace {

constexpr std::string_view noBody = "HTTP/1.1 500 Internal Server Error\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view accounts =
    "CREATE TABLE accounts(name TEXT, password TEXT, uid TEXT, role TEXT);"
    "INSERT INTO accounts VALUES('alice', 'wonderland', '1001', 'admin');";

const std::string alice =
    "{\n    \"uid\": \"1001\",\n    \"name\": \"alice\",\n    \"password\": \"wonderland\",\n    \"role\": \"admin\"\n}";

// users as a view whose name column is an expression 700 levels deep: each
// concatenation holds the one before it.
std::string deepView() {
  std::string expr = "name";
  for (int i = 0; i < 700; ++i) expr += " || ''";
  return std::string(accounts) + "CREATE VIEW users AS SELECT " + expr + " AS name, password, uid, role FROM accounts;";
}

// users as a view of 499 selects joined by UNION ALL, all but the last empty.
std::string longUnion() {
  std::string sql = std::string(accounts) + "CREATE VIEW users AS ";
  for (int i = 0; i < 498; ++i) sql += "SELECT name, password, uid, role FROM accounts WHERE 0 UNION ALL ";
  return sql + "SELECT name, password, uid, role FROM accounts;";
}

// data.db a link to itself.
void selfLink(const Workdir& d) {
  d.databaseDir();
  ASSERT_EQ(::symlink("data.db", (d.work() + "/database/data.db").c_str()), 0);
}

// data.db the first of 60 links, the last of which names the database.
void linkChain(const Workdir& d) {
  d.database(std::string(accounts) + "CREATE VIEW users AS SELECT * FROM accounts;");
  const std::string base = d.work() + "/database/";
  ASSERT_EQ(::rename((base + "data.db").c_str(), (base + "real.db").c_str()), 0);
  std::string target = "real.db";
  for (int i = 1; i < 60; ++i) {
    std::string link = "link" + std::to_string(i);
    ASSERT_EQ(::symlink(target.c_str(), (base + link).c_str()), 0);
    target = link;
  }
  ASSERT_EQ(::symlink(target.c_str(), (base + "data.db").c_str()), 0);
}

struct RecursionCase {
  const char* label;
  void (*setUp)(const Workdir&);
  std::string schema;  // when there is no setUp
  // Expected answers to a right, a wrong and an unknown login; a failed
  // open gives 500 for each and the error text on standard error.
  std::string openError;
};

TEST(SqliteRecursion, DeepDatabasesAreServed) {
  const RecursionCase cases[] = {
      {"data.db a link to itself", selfLink, "", "unable to open database file"},
      {"a chain of 60 links", linkChain, "", ""},
      {"a view 700 levels deep", nullptr, deepView(), ""},
      {"a union of 499 selects", nullptr, longUnion(), ""},
  };
  isolateNetwork();
  // Each case on a service of its own; a failed assertion ends only its case.
  auto check = [](const RecursionCase& c) {
    Workdir d;
    if (c.setUp) c.setUp(d);
    else d.database(c.schema);
    Service s(d, {.mode = "release"});
    ASSERT_TRUE(s.waitReady());
    Connection conn;
    const std::string logins[] = {R"({"name":"alice","password":"wonderland"})",
                                  R"({"name":"alice","password":"x"})", R"({"name":"bob","password":"x"})"};
    const std::string answers[] = {jsonAnswer("HTTP/1.1 200 OK", alice),
                                   jsonAnswer("HTTP/1.1 405 Method Not Allowed", "{\n    \"name\": \"alice\",\n    \"password\": \"x\"\n}"),
                                   jsonAnswer("HTTP/1.1 406 Not Acceptable", "{\n    \"name\": \"bob\",\n    \"password\": \"x\"\n}")};
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(conn.send(loginPost(logins[i])));
      EXPECT_EQ(normalizeDate(conn.readResponse()), c.openError.empty() ? answers[i] : std::string(noBody));
    }
    ASSERT_TRUE(conn.send("GET /after HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(normalizeDate(conn.readResponse()), notFound);
    ASSERT_TRUE(s.waitLogLines(4));
    const std::string err = s.err();
    if (c.openError.empty()) {
      EXPECT_EQ(err, "");
    } else {
      // One exception report for each login, with the open's error text.
      std::size_t head = reportHead(err);
      ASSERT_GT(head, 0u) << err;
      EXPECT_EQ(err.substr(head, c.openError.size() + 1), c.openError + "\n");
    }
    Connection later;
    ASSERT_TRUE(later.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(normalizeDate(later.readResponse()), notFound);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    check(c);
  }
}

}  // namespace
}  // namespace stile::test
