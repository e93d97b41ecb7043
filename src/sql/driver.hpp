#pragma once

// The interface between the access layer and a database driver, and the
// registry of drivers by name.

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/error.hpp"
#include "sql/value.hpp"

namespace stile::sql::driver {

// A result set of one run of a statement. The access layer closes it before
// it runs the statement again.
class Rows {
 public:
  virtual ~Rows() = default;

  // The result column names, fetched once and kept.
  virtual const std::vector<std::string>& columns() = 0;

  enum class Step { row, done, failed };
  struct Next {
    Step step = Step::done;
    Error error;  // set when step is failed
  };
  // Steps to the next row and fills dest (one place per column) with its
  // values.
  virtual Next next(std::span<Value> dest) = 0;

  // Ends the read. A second close does nothing.
  virtual Error close() = 0;
};

// A statement prepared on one driver connection. Used by one step at a time.
class Stmt {
 public:
  virtual ~Stmt() = default;

  // The number of positional parameters, or -1 when the driver cannot tell.
  virtual int numInput() = 0;

  struct Query {
    std::unique_ptr<Rows> rows;
    Error error;
  };
  // Binds the texts as positional arguments and gives the result set; no row
  // is stepped yet. The rows refer to this statement and must be closed
  // before it is.
  virtual Query query(std::span<const std::string_view> args) = 0;

  // Finalizes the statement. A second close does nothing.
  virtual Error close() = 0;
};

// One connection to the database. Used by one step at a time.
class Conn {
 public:
  virtual ~Conn() = default;

  struct Prepared {
    std::shared_ptr<Stmt> stmt;
    Error error;
  };
  // The statement refers to this connection, which must outlive it.
  virtual Prepared prepare(std::string_view query) = 0;

  // Closes the connection; its statements must be closed first.
  virtual Error close() = 0;
};

class Driver {
 public:
  virtual ~Driver() = default;

  struct Opened {
    std::unique_ptr<Conn> conn;
    Error error;
  };
  // Opens a new connection on the data source.
  virtual Opened open(std::string_view dataSource) = 0;
};

}  // namespace stile::sql::driver

namespace stile::sql {

// Makes the driver available to open() under the name. A second driver under
// a name that is taken is refused with an error and dropped. Safe for
// concurrent use.
Error registerDriver(std::string_view name, std::unique_ptr<driver::Driver> driver);

// The driver registered under the name, or nullptr. Registered drivers live
// until the process ends.
driver::Driver* findDriver(std::string_view name);

}  // namespace stile::sql
