// Many clients at once against one service: a mix of good and hostile
// requests, each answer checked exactly, and the database left untouched.

#include <sqlite3.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/service.hpp"

namespace stile::test {
namespace {

constexpr int users = 50;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string usersTable() {
  std::string sql = "CREATE TABLE users (name TEXT UNIQUE, password TEXT, uid TEXT, role TEXT);";
  for (int i = 0; i < users; ++i) {
    sql += "INSERT INTO users VALUES ('user" + std::to_string(i) + "', 'pass" + std::to_string(i) + "', '" +
           std::to_string(1000 + i) + "', 'user');";
  }
  return sql;
}

std::string loginRequest(const std::string& name, const std::string& password) {
  std::string body = "{\"name\":\"" + name + "\",\"password\":\"" + password + "\"}";
  return "POST /login HTTP/1.1\r\nHost: localhost:8080\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

std::string inputBody(const std::string& name, const std::string& password) {
  return "{\n    \"name\": \"" + name + "\",\n    \"password\": \"" + password + "\"\n}";
}

// One client's share of the mix; returns the number of requests that reach
// the route chain (and so give a log line), or -1 after a failed check.
int runClient(int id, int rounds) {
  int logged = 0;
  Connection keep;
  for (int r = 0; r < rounds; ++r) {
    int u = (id * 7 + r) % users;
    std::string name = "user" + std::to_string(u);
    std::string pass = "pass" + std::to_string(u);
    switch ((id + r) % 6) {
      case 0: {  // a good login on the kept-alive connection
        keep.send(loginRequest(name, pass));
        std::string body = "{\n    \"uid\": \"" + std::to_string(1000 + u) + "\",\n    \"name\": \"" + name +
                           "\",\n    \"password\": \"" + pass + "\",\n    \"role\": \"user\"\n}";
        EXPECT_EQ(normalizeDate(keep.readResponse()), jsonAnswer("HTTP/1.1 200 OK", body));
        ++logged;
        break;
      }
      case 1:  // a wrong password, same connection
        keep.send(loginRequest(name, "wrong"));
        EXPECT_EQ(normalizeDate(keep.readResponse()),
                  jsonAnswer("HTTP/1.1 405 Method Not Allowed", inputBody(name, "wrong")));
        ++logged;
        break;
      case 2:  // an unknown name, same connection
        keep.send(loginRequest("nobody" + std::to_string(r), "x"));
        EXPECT_EQ(normalizeDate(keep.readResponse()),
                  jsonAnswer("HTTP/1.1 406 Not Acceptable", inputBody("nobody" + std::to_string(r), "x")));
        ++logged;
        break;
      case 3: {  // a malformed head, on a connection of its own
        Connection c;
        c.send("POST /login HTTP/1.1\r\nHost: x\r\nBroken header line\r\n\r\n");
        EXPECT_EQ(c.readUntilClose(),
                  "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                  "Connection: close\r\n\r\n400 Bad Request");
        break;
      }
      case 4: {  // a body cut short: the client stops sending
        Connection c;
        c.send("POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"name\":\"us");
        c.shutdownWrite();
        EXPECT_EQ(normalizeDate(c.readUntilClose()),
                  "HTTP/1.1 400 Bad Request\r\nDate: <date>\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        ++logged;
        break;
      }
      case 5: {  // dropped in the middle of the head
        Connection c;
        c.send("POST /login HTTP/1.1\r\nHost: x\r\nContent-Le");
        break;
      }
    }
    if (::testing::Test::HasFailure()) return -1;
  }
  return logged;
}

TEST(Load, ManyClientsGetExactAnswersAndLeaveTheDatabaseAlone) {
  isolateNetwork();
  Workdir dir;
  dir.database(usersTable());
  std::string before = slurp(dir.work() + "/database/data.db");
  Service svc(dir, {.mode = "release"});
  ASSERT_TRUE(svc.waitReady());

  constexpr int clients = 48;
  constexpr int rounds = 60;
  std::atomic<int> logged{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int id = 0; id < clients; ++id) {
    threads.emplace_back([&, id] {
      int n = runClient(id, rounds);
      if (n < 0) failed = true;
      else logged += n;
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_FALSE(failed);

  // Still serving, and every request that reached the route was logged.
  Connection c;
  c.send(loginRequest("user1", "pass1"));
  EXPECT_NE(c.readResponse().find("HTTP/1.1 200 OK"), std::string::npos);
  ASSERT_TRUE(svc.waitLogLines(static_cast<std::size_t>(logged) + 1));
  EXPECT_EQ(countLogLines(svc.out()), static_cast<std::size_t>(logged) + 1);
  EXPECT_EQ(svc.err(), "");
  EXPECT_EQ(slurp(dir.work() + "/database/data.db"), before);
}

// A lock held by another process stalls only the lookups that wait on it.
TEST(Load, LockedDatabaseDelaysOnlyTheLookupsThatWait) {
  isolateNetwork();
  Workdir dir;
  dir.database(usersTable());
  Service svc(dir, {.mode = "release"});
  ASSERT_TRUE(svc.waitReady());

  // Warm a pooled connection so the waiting step is the row read.
  Connection warm;
  warm.send(loginRequest("user1", "pass1"));
  ASSERT_NE(warm.readResponse().find("200 OK"), std::string::npos);

  sqlite3* locker = nullptr;
  ASSERT_EQ(sqlite3_open((dir.work() + "/database/data.db").c_str(), &locker), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(locker, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

  Connection waiting;
  waiting.send(loginRequest("user2", "pass2"));
  // Meanwhile other connections are served while the lock is still held.
  Connection other;
  other.send("GET /elsewhere HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(normalizeDate(other.readResponse()),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nDate: <date>\r\nContent-Length: 18\r\n\r\n"
            "404 page not found");
  other.send("POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n[]");
  EXPECT_EQ(normalizeDate(other.readResponse()), "HTTP/1.1 400 Bad Request\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n");

  // The waiting lookup has not answered yet: the others went by meanwhile.
  EXPECT_EQ(waiting.readResponse(false, std::chrono::milliseconds(0)), "");
  // It gives up after the busy timeout while the lock lasts.
  std::string answer = waiting.readResponse(false, std::chrono::seconds(20));
  EXPECT_EQ(normalizeDate(answer), jsonAnswer("HTTP/1.1 406 Not Acceptable", inputBody("user2", "pass2")));
  sqlite3_exec(locker, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(locker);
  ASSERT_TRUE(svc.waitLogLines(4));
  // The name goes out before the wait, the error text after it; the other
  // requests' lines fall in between.
  std::string out = svc.out();
  EXPECT_LT(out.find("user2"), out.find("database is locked[STILE]")) << out;
  EXPECT_NE(out.find("database is locked[STILE]"), std::string::npos) << out;
}

}  // namespace
}  // namespace stile::test
