/*
 * Tests the connection pool against an in-memory driver whose answers each test scripts and whose
 * calls it reads back. The fake driver, connections, statements and row sets share one Script by
 * reference and lock its mutex while they change it. To keep a connection busy, a test stores a
 * Gate under a query argument, starts a lookup with that argument on another thread and waits for
 * its arrival. The connection then stays taken until the gate is released, and joining the thread
 * makes sure that it has been given back.
 */
#include "sql/db.hpp"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sql/driver.hpp"

namespace stile::sql {
namespace {

using namespace std::chrono_literals;

// Holds the steps that reach it until released; every wait gives up after a
// generous timeout so that a fault fails the test instead of hanging it.
class Gate {
 public:
  // Counts the arrival and wakes waitArrivals before it blocks. The wait gives up the mutex, so
  // further steps can arrive and release() can get in.
  void arriveAndWait() {
    std::unique_lock lock(mu_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait_for(lock, 30s, [&] { return open_; });
  }
  // Returns false if fewer than n steps came in time. Arrivals are never counted down, so n is a
  // total since the gate was made.
  bool waitArrivals(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return arrived_ >= n; });
  }
  // Nothing closes the gate again, so a step that arrives later passes without waiting.
  void release() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  bool open_ = false;
};

// What a fake driver was asked to do, and what it answers.
struct Script {
  // Guards the fields below against lookup threads. The tests also read them without it, while
  // those threads are joined or held at a gate.
  std::mutex mu;
  // Answers.
  std::string openError;
  // As with the other error texts here, empty means that the step succeeds.
  std::string prepareError;
  std::vector<std::string> columns{"name", "password", "uid", "role"};
  // The uid is an integer, so an ordinary lookup also covers turning a number into text: 7 reads
  // as "7".
  std::vector<std::vector<Value>> rows{{std::string("alice"), std::string("pw"), std::int64_t{7}, std::string("admin")}};
  std::string stepError;
  std::string rowsCloseError;
  // Not owned: each gate is a local of a test and has to outlive the lookups that wait at it.
  std::map<std::string, Gate*> gates;  // a query whose first argument is a key waits at its gate
  // Record.
  int opens = 0;
  int connCloses = 0;
  int rowsCloses = 0;
  // Summed over all connection closes. A statement finalized too late still leaves its mark here,
  // although its record says finalized in the end.
  int unfinalizedAtConnClose = 0;
  // One record per successful prepare, in order and never removed, so that an index names a
  // statement for the whole test.
  struct StmtRecord {
    int conn;
    std::string query;
    bool finalized = false;
  };
  std::vector<StmtRecord> stmts;
  std::vector<int> queryConns;  // the connection of each run
  // The first argument of each run, or an empty text for a run without arguments.
  std::vector<std::string> boundArgs;
};

class FakeRows final : public driver::Rows {
 public:
  explicit FakeRows(Script& s) : s_(s) {}
  const std::vector<std::string>& columns() override { return s_.columns; }
  // A scripted step error comes before any row. Otherwise the rows are given in order, and only as
  // many values are copied as both the row and the destination have.
  Next next(std::span<Value> dest) override {
    std::lock_guard lock(s_.mu);
    if (!s_.stepError.empty()) return {Step::failed, Error(s_.stepError)};
    if (pos_ >= s_.rows.size()) return {Step::done, {}};
    const auto& row = s_.rows[pos_++];
    for (std::size_t i = 0; i < dest.size() && i < row.size(); ++i) dest[i] = row[i];
    return {Step::row, {}};
  }
  // A close that reports an error is counted too, which lets ReadOutcomes compare the closes with
  // the runs whatever the outcome.
  Error close() override {
    std::lock_guard lock(s_.mu);
    ++s_.rowsCloses;
    return s_.rowsCloseError.empty() ? Error() : Error(s_.rowsCloseError);
  }

 private:
  Script& s_;
  std::size_t pos_ = 0;
};

class FakeStmt final : public driver::Stmt {
 public:
  // The record is an index into Script::stmts and not a pointer, because the vector may move its
  // elements when it grows.
  FakeStmt(Script& s, int conn, std::size_t record) : s_(s), conn_(conn), record_(record) {}
  // Matches the single placeholder of the test query, and is the 1 in the error that
  // ArgumentCountMustMatch expects.
  int numInput() override { return 1; }
  // Records the run before any wait, so a test that has seen the arrival at a gate can already
  // read which connection is held.
  Query query(std::span<const std::string_view> args) override {
    Gate* gate = nullptr;
    {
      std::lock_guard lock(s_.mu);
      s_.queryConns.push_back(conn_);
      s_.boundArgs.emplace_back(args.empty() ? "" : args[0]);
      if (!args.empty()) {
        auto it = s_.gates.find(std::string(args[0]));
        if (it != s_.gates.end()) gate = it->second;
      }
    }
    // Waits after the script's mutex is released. Held across the wait, it would stop other
    // lookups from reaching their gates and the tests from reading the record.
    if (gate) gate->arriveAndWait();
    return {std::make_unique<FakeRows>(s_), {}};
  }
  Error close() override {
    std::lock_guard lock(s_.mu);
    s_.stmts[record_].finalized = true;
    return {};
  }

 private:
  Script& s_;
  int conn_;
  std::size_t record_;
};

class FakeConn final : public driver::Conn {
 public:
  FakeConn(Script& s, int id) : s_(s), id_(id) {}
  // A failed prepare leaves no record, so the size of stmts counts only statements that exist. The
  // index is taken under the same lock as the push, so no other prepare can slip in between.
  Prepared prepare(std::string_view query) override {
    std::lock_guard lock(s_.mu);
    if (!s_.prepareError.empty()) return {nullptr, Error(s_.prepareError)};
    s_.stmts.push_back({id_, std::string(query)});
    return {std::make_shared<FakeStmt>(s_, id_, s_.stmts.size() - 1), {}};
  }
  Error close() override {
    std::lock_guard lock(s_.mu);
    ++s_.connCloses;
    // The condition adds 1 for a statement of this connection that is not finalized, else 0.
    // Statements on other connections may rightly still be live and are left out.
    for (const auto& r : s_.stmts) s_.unfinalizedAtConnClose += r.conn == id_ && !r.finalized;
    return {};
  }

 private:
  Script& s_;
  int id_;
};

class FakeDriver final : public driver::Driver {
 public:
  explicit FakeDriver(Script& s) : s_(s) {}
  // Connections are numbered from 0 in the order they open. A failed open uses up no number, so
  // opens counts successes only.
  Opened open(std::string_view) override {
    std::lock_guard lock(s_.mu);
    if (!s_.openError.empty()) return {nullptr, Error(s_.openError)};
    return {std::make_unique<FakeConn>(s_, s_.opens++), {}};
  }

 private:
  Script& s_;
};

// The fakes never parse this text; they only record it, which lets a test check that a second
// prepare gets the same query.
constexpr std::string_view query = "SELECT * FROM users WHERE name=?";

// A handle on a fake driver of its own, registered under the test's name.
class Pool : public ::testing::Test {
 protected:
  // The driver name contains the test's name because a name can be registered only once, and
  // several tests may run in one process. An error that converts to false means success.
  void SetUp() override {
    const std::string name = std::string("fake-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    ASSERT_FALSE(registerDriver(name, std::make_unique<FakeDriver>(script)));
    auto opened = open(name, "data source");
    ASSERT_FALSE(opened.error);
    db = std::move(opened.db);
  }

  // For prepares that should succeed. A failure is reported but does not end the test, so the
  // caller may get a null statement; tests that expect a failure call the handle directly.
  std::unique_ptr<Stmt> prepare() {
    auto p = db->prepare(query);
    EXPECT_FALSE(p.error) << p.error.text();
    return std::move(p.stmt);
  }

  // Runs a lookup on a thread of its own.
  std::thread lookup(Stmt& stmt, std::string name) {
    // The name is copied because the parameter is gone once this function returns. The statement
    // is captured by reference and must live until the thread is joined.
    return std::thread([&stmt, name] {
      std::string a, b, c, d;
      EXPECT_FALSE(stmt.queryRow({name}, {&a, &b, &c, &d}));
    });
  }

  int opens() {
    std::lock_guard lock(script.mu);
    return script.opens;
  }

  Script script;  // outlives the handle: declared first
  std::unique_ptr<DB> db;
};

TEST_F(Pool, OpenNeedsARegisteredDriverAndTouchesNothing) {
  auto unknown = open("no-such-driver", "x");
  EXPECT_FALSE(unknown.db);
  ASSERT_TRUE(unknown.error);
  EXPECT_EQ(unknown.error.text(), "sql: unknown driver \"no-such-driver\" (forgotten import?)");
  // SetUp has already opened a handle, yet no connection exists: the first one is made by the
  // first prepare.
  EXPECT_EQ(opens(), 0);
  EXPECT_EQ(db->stats().open, 0u);
  // SetUp registered this very name, so a second registration has to return an error.
  EXPECT_TRUE(registerDriver(std::string("fake-") + ::testing::UnitTest::GetInstance()->current_test_info()->name(),
                             std::make_unique<FakeDriver>(script)));
}

TEST_F(Pool, LookupReadsTheRowAndReusesOneConnection) {
  for (int i = 0; i < 3; ++i) {
    auto stmt = prepare();
    ASSERT_TRUE(stmt);
    std::string name, password, uid, role;
    EXPECT_FALSE(stmt->queryRow({"alice"}, {&name, &password, &uid, &role}));
    EXPECT_EQ(name, "alice");
    EXPECT_EQ(password, "pw");
    EXPECT_EQ(uid, "7");
    EXPECT_EQ(role, "admin");
    stmt->close();
    stmt->close();  // a second close does nothing
  }
  // Each prepare and read found the connection idle again, so three rounds needed only one.
  EXPECT_EQ(opens(), 1);
  EXPECT_EQ(script.stmts.size(), 3u);
  for (const auto& r : script.stmts) EXPECT_TRUE(r.finalized);
  EXPECT_EQ(script.rowsCloses, 3);
  EXPECT_EQ(script.boundArgs, (std::vector<std::string>{"alice", "alice", "alice"}));
  EXPECT_EQ(db->stats().open, 1u);
  EXPECT_EQ(db->stats().idle, 1u);
}

TEST_F(Pool, ThreeLookupsAtOnceOpenThreeAndTwoStayIdle) {
  Gate gate;
  script.gates["hold"] = &gate;
  // Each prepare gives its connection back before the next one starts, so all three statements are
  // made on connection 0.
  auto s1 = prepare(), s2 = prepare(), s3 = prepare();
  ASSERT_EQ(opens(), 1);

  // Only one lookup can have connection 0. The other two have to open connections of their own and
  // prepare their statements again there.
  auto t1 = lookup(*s1, "hold"), t2 = lookup(*s2, "hold"), t3 = lookup(*s3, "hold");
  ASSERT_TRUE(gate.waitArrivals(3));
  EXPECT_EQ(opens(), 3);
  EXPECT_EQ(db->stats().open, 3u);
  EXPECT_EQ(db->stats().idle, 0u);
  gate.release();
  t1.join(), t2.join(), t3.join();

  // Three connections came back but only two may stay idle, so the third was closed and open went
  // from 3 to 2.
  EXPECT_EQ(db->stats().open, 2u);
  EXPECT_EQ(db->stats().idle, 2u);
  EXPECT_EQ(script.connCloses, 1);
  // The closed connection's statements were finalized before it closed.
  EXPECT_EQ(script.unfinalizedAtConnClose, 0);

  // Closing the statements skips the one whose connection is closed.
  s1->close(), s2->close(), s3->close();
  for (const auto& r : script.stmts) EXPECT_TRUE(r.finalized);
}

TEST_F(Pool, IdleConnectionReturnedLastIsTakenFirst) {
  Gate first, second;
  script.gates["first"] = &first;
  script.gates["second"] = &second;
  auto s1 = prepare(), s2 = prepare();
  // The second lookup starts only after the first has arrived, so conns[0] belongs to "first" and
  // conns[1] to "second".
  auto t1 = lookup(*s1, "first");
  ASSERT_TRUE(first.waitArrivals(1));
  auto t2 = lookup(*s2, "second");
  ASSERT_TRUE(second.waitArrivals(1));
  std::vector<int> conns;
  {
    std::lock_guard lock(script.mu);
    conns = script.queryConns;
  }
  ASSERT_EQ(conns.size(), 2u);
  ASSERT_NE(conns[0], conns[1]);
  // Joining the first thread before the second gate opens fixes the order of return: conns[0] goes
  // back first, conns[1] last.
  first.release();
  t1.join();
  second.release();
  t2.join();

  auto s3 = prepare();
  EXPECT_EQ(script.stmts.back().conn, conns[1]);
  auto s4 = prepare();
  EXPECT_EQ(script.stmts.back().conn, conns[1]);  // returned again, so last again
  EXPECT_EQ(opens(), 2);
}

TEST_F(Pool, ReadOnAnotherConnectionPreparesThereAndCloseFinalizesBoth) {
  Gate gate;
  script.gates["hold"] = &gate;
  auto a = prepare();  // record 0, connection 0
  auto b = prepare();  // record 1, connection 0
  // Connection 0 is the only one and idle, so this lookup takes it.
  auto t = lookup(*b, "hold");
  ASSERT_TRUE(gate.waitArrivals(1));

  // Connection 0 is busy: the read opens connection 1 and prepares there.
  std::string n, p, u, r;
  EXPECT_FALSE(a->queryRow({"alice"}, {&n, &p, &u, &r}));
  ASSERT_EQ(script.stmts.size(), 3u);
  EXPECT_EQ(script.stmts[2].conn, 1);
  EXPECT_EQ(script.stmts[2].query, query);

  gate.release();
  t.join();
  // Statement a now exists twice, as record 0 on connection 0 and record 2 on connection 1. Both
  // connections are idle again, so close can finalize both at once, and it must not touch record
  // 1, which is b's.
  a->close();
  EXPECT_TRUE(script.stmts[0].finalized);
  EXPECT_TRUE(script.stmts[2].finalized);
  EXPECT_FALSE(script.stmts[1].finalized);
  b.reset();  // the destructor closes
  EXPECT_TRUE(script.stmts[1].finalized);
}

TEST_F(Pool, CloseWhileTheConnectionIsInUseFinalizesOnItsReturn) {
  Gate gate;
  script.gates["hold"] = &gate;
  auto a = prepare();
  auto b = prepare();
  auto t = lookup(*b, "hold");  // holds connection 0
  ASSERT_TRUE(gate.waitArrivals(1));

  // Statement a lives on connection 0, which the lookup on b is using. The close returns without
  // waiting for it and leaves the finalizing for later.
  a->close();
  {
    std::lock_guard lock(script.mu);
    EXPECT_FALSE(script.stmts[0].finalized);
  }
  gate.release();
  t.join();
  // The lookup has given connection 0 back by the time its thread is joined, and that return
  // finalized the closed statement but not b's.
  EXPECT_TRUE(script.stmts[0].finalized);
  EXPECT_FALSE(script.stmts[1].finalized);

  std::string n, p, u, r;
  EXPECT_EQ(a->queryRow({"alice"}, {&n, &p, &u, &r}).text(), "sql: statement is closed");
}

TEST_F(Pool, FailedOpenIsCountedBackAndGivenUnchanged) {
  script.openError = "unable to open database file: no such file or directory";
  // The second round shows that a failed open is tried again and does not add up: if it stayed in
  // the count, open would read 1 and then 2.
  for (int i = 0; i < 2; ++i) {
    auto p = db->prepare(query);
    EXPECT_FALSE(p.stmt);
    EXPECT_EQ(p.error.text(), script.openError);
    EXPECT_EQ(db->stats().open, 0u);
  }
  script.openError.clear();
  auto stmt = prepare();
  EXPECT_EQ(db->stats().open, 1u);
  EXPECT_EQ(db->stats().idle, 1u);
}

TEST_F(Pool, FailedPrepareReturnsItsConnection) {
  script.prepareError = "no such table: users";
  auto p = db->prepare(query);
  EXPECT_FALSE(p.stmt);
  EXPECT_EQ(p.error.text(), "no such table: users");
  EXPECT_EQ(db->stats().open, 1u);
  EXPECT_EQ(db->stats().idle, 1u);
  script.prepareError.clear();
  auto stmt = prepare();
  // The second prepare ran on the connection that the failed one had given back.
  EXPECT_EQ(opens(), 1);
}

TEST_F(Pool, ReadFailsWhenTheQueryCannotBePreparedOnItsConnection) {
  Gate gate;
  script.gates["hold"] = &gate;
  auto a = prepare(), b = prepare();
  auto t = lookup(*b, "hold");
  ASSERT_TRUE(gate.waitArrivals(1));
  {
    // Set only after both statements exist and the lookup is at its gate, so the one prepare left
    // to fail is that of statement a on the new connection.
    std::lock_guard lock(script.mu);
    script.prepareError = "database is locked";
  }
  std::string n, p, u, r;
  EXPECT_EQ(a->queryRow({"alice"}, {&n, &p, &u, &r}).text(), "database is locked");
  // The new connection stays open and goes idle although the prepare on it failed; the other is
  // still held at the gate.
  EXPECT_EQ(db->stats().open, 2u);
  EXPECT_EQ(db->stats().idle, 1u);
  gate.release();
  t.join();
}

TEST_F(Pool, ReadOutcomes) {
  const Value null = Null{};
  // The fields start empty and are filled from the left up to the first failure, so they show
  // where a read stopped. In "null uid" the first two hold a and b, and the last stays empty
  // although its value is not null.
  struct Case {
    const char* label;
    std::vector<std::string> columns;
    std::vector<std::vector<Value>> rows;
    // An error from closing the row set fails the read even though all four fields have been
    // written by then.
    std::string stepError, rowsCloseError;
    // Empty for success. A missing row is reported before a wrong number of columns, as the two
    // five-column cases show.
    std::string error;
    std::vector<std::string> fields;  // after the read
  } cases[] = {
      {"no row", {"name", "password", "uid", "role"}, {}, "", "", "sql: no rows in result set", {"", "", "", ""}},
      {"five columns",
       {"name", "password", "uid", "role", "extra"},
       {{std::string("a"), std::string("b"), std::string("c"), std::string("d"), std::string("e")}},
       "",
       "",
       "sql: expected 5 destination arguments in Scan, not 4",
       {"", "", "", ""}},
      {"five columns, no row",
       {"name", "password", "uid", "role", "extra"},
       {},
       "",
       "",
       "sql: no rows in result set",
       {"", "", "", ""}},
      {"null uid",
       {"name", "password", "uid", "role"},
       {{std::string("a"), std::string("b"), null, std::string("d")}},
       "",
       "",
       "sql: Scan error on column index 2, name \"uid\": converting NULL to string is unsupported",
       {"a", "b", "", ""}},
      {"first null only",
       {"name", "pass\"word", "uid", "role"},
       {{std::string("a"), null, std::string("c"), null}},
       "",
       "",
       "sql: Scan error on column index 1, name \"pass\\\"word\": converting NULL to string is unsupported",
       {"a", "", "", ""}},
      {"kinds",
       {"name", "password", "uid", "role"},
       {{Bytes{""}, 2.5, std::int64_t{-7}, true}, {std::string("second"), 1.0, std::int64_t{0}, false}},
       "",
       "",
       "",
       {"", "2.5", "-7", "true"}},
      {"step fails", {"name", "password", "uid", "role"}, {}, "database is locked", "", "database is locked",
       {"", "", "", ""}},
      {"close fails after the row",
       {"name", "password", "uid", "role"},
       {{std::string("a"), std::string("b"), std::string("c"), std::string("d")}},
       "",
       "disk I/O error",
       "disk I/O error",
       {"a", "b", "c", "d"}},
  };
  int runs = 0;
  for (const auto& c : cases) {
    {
      std::lock_guard lock(script.mu);
      script.columns = c.columns;
      script.rows = c.rows;
      script.stepError = c.stepError;
      script.rowsCloseError = c.rowsCloseError;
    }
    auto stmt = prepare();
    std::vector<std::string> f(4);
    auto err = stmt->queryRow({"x"}, {&f[0], &f[1], &f[2], &f[3]});
    // The script counts closes over all cases, so they are compared with the runs so far and not
    // with 1.
    ++runs;
    EXPECT_EQ(err.text(), c.error) << c.label;
    EXPECT_EQ(bool(err), !c.error.empty()) << c.label;
    EXPECT_EQ(f, c.fields) << c.label;
    // Whatever the outcome, the row set is closed and the connection back.
    EXPECT_EQ(script.rowsCloses, runs) << c.label;
    EXPECT_EQ(db->stats().idle, 1u) << c.label;
  }
  EXPECT_EQ(opens(), 1);
}

TEST_F(Pool, ArgumentCountMustMatch) {
  auto stmt = prepare();
  std::string n, p, u, r;
  // The expected count comes from the prepared statement, and the connection must be idle again
  // after the refusal.
  EXPECT_EQ(stmt->queryRow({"a", "b"}, {&n, &p, &u, &r}).text(), "sql: expected 1 arguments, got 2");
  EXPECT_EQ(db->stats().idle, 1u);
}

TEST_F(Pool, StatementOutlivingTheHandle) {
  Gate gate;
  script.gates["hold"] = &gate;
  auto a = prepare(), b = prepare();
  auto t = lookup(*b, "hold");
  ASSERT_TRUE(gate.waitArrivals(1));
  auto c = prepare();  // opens a second connection, left idle
  // The lookup is still running inside the pool here, so what it uses has to outlive the handle.
  db.reset();          // closes the idle one; the busy one closes on its return
  EXPECT_EQ(script.connCloses, 1);
  gate.release();
  t.join();
  EXPECT_EQ(script.connCloses, 2);
  // The statement objects are still alive, yet their driver statements were finalized before each
  // connection closed.
  EXPECT_EQ(script.unfinalizedAtConnClose, 0);
  std::string n, p, u, r;
  // Statement a was never closed itself, so the error names the database and not the statement.
  EXPECT_EQ(a->queryRow({"x"}, {&n, &p, &u, &r}).text(), "sql: database is closed");
}

}  // namespace
}  // namespace stile::sql
