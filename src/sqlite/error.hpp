#pragma once

#include <string>
#include <string_view>

#include "sql/error.hpp"

struct sqlite3;

namespace stile::sqlite {

// The error of a failing SQLite call, read from its connection right after
// the call.
struct DriverError {
  int code = 0;          // primary result code; 0 (SQLITE_OK) means no error
  int extendedCode = 0;
  int systemErrno = 0;   // for CANTOPEN and for IOERR other than IOERR_NOMEM
  std::string message;   // sqlite3_errmsg

  explicit operator bool() const { return code != 0; }

  // The message (or the code's standard text when it is empty), then ": "
  // and the system's text when systemErrno is set.
  std::string text() const;
  sql::Error toError() const { return sql::Error(text()); }
};

// Reads the error of the call that just failed with rc on db. db may be null
// (an open that could not allocate a handle); a connection that reports no
// error gives rc's own error, so a failure is never lost.
DriverError lastError(sqlite3* db, int rc);

// The system's description of an error number, first letter lower-cased:
// "no such file or directory" for 2, "errno N" for numbers without one.
std::string_view systemErrorText(int number, std::string& scratch);

}  // namespace stile::sqlite
