#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "sql/error.hpp"

namespace stile::sql {

class Stmt;
struct Opened;

// The number of idle connections the pool keeps; a connection returned while
// that many are idle is closed.
inline constexpr std::size_t maxIdleConns = 2;

// A pooled database handle for one driver and data source: any number of
// connections open at once, at most two idle, the one returned last reused
// first, none expiring and none tested or reset before reuse. Safe for
// concurrent use; a step never waits for a connection. Opening it opens no
// connection.
class DB {
 public:
  // Closes the idle connections; connections in use close when returned.
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Prepares the query on a pooled connection (opening one when none is
  // idle). Gives the statement, or the driver's error unchanged.
  struct Prepared {
    std::unique_ptr<Stmt> stmt;
    Error error;
  };
  Prepared prepare(std::string_view query);

  struct Stats {
    std::size_t open = 0;  // open, idle or in use, or being opened
    std::size_t idle = 0;
  };
  Stats stats() const;

  // The pool behind the handle; it lives as long as the handle or one of its
  // statements.
  struct Pool;

 private:
  friend Opened open(std::string_view driverName, std::string_view dataSource);
  explicit DB(std::shared_ptr<Pool> pool);
  std::shared_ptr<Pool> pool_;
};

struct Opened {
  std::unique_ptr<DB> db;
  Error error;
};

// Makes a handle for the driver registered under driverName. Fails only for an
// unknown driver name; touches no file.
Opened open(std::string_view driverName, std::string_view dataSource);

// A prepared statement that belongs to the pool: it runs on whichever pooled
// connection is free, preparing itself there when needed. Closed by close() or
// by its destructor.
class Stmt {
 public:
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // Runs the statement with the texts as its arguments and reads the first
  // row into the destinations, each column turned into text. Gives
  // "sql: no rows in result set" when there is no row, and the texts of
  // column-count and NULL mismatches, or the driver's error unchanged. The
  // row set is closed and its connection returned before it gives its result.
  Error queryRow(std::initializer_list<std::string_view> args,
                 std::initializer_list<std::string*> dests);

  // Finalizes the statement on every connection it is prepared on (deferred
  // for a connection in use). A second close does nothing.
  void close();

  struct State;

 private:
  friend class DB;
  explicit Stmt(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace stile::sql
