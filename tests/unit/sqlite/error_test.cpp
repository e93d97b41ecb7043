/*
 * Checks how SQLite failures are turned into text: systemErrorText gives a phrase for an errno,
 * DriverError joins SQLite's message with that phrase, and lastError builds a DriverError from a
 * connection and a result code. The first two tests work on fixed values. The last one uses an
 * in-memory database, and there the order of statements matters, because a connection reports only
 * the outcome of its latest call.
 */
#include "sqlite/error.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

namespace stile::sqlite {
namespace {

TEST(SystemErrorText, Numbers) {
  struct Case {
    int number;
    const char* text;
  } cases[] = {
      {2, "no such file or directory"},
      {5, "input/output error"},
      {12, "cannot allocate memory"},
      {13, "permission denied"},
      {20, "not a directory"},
      {21, "is a directory"},
      {23, "too many open files in system"},
      {24, "too many open files"},
      {28, "no space left on device"},
      {30, "read-only file system"},
      {36, "file name too long"},
      {40, "too many levels of symbolic links"},
      {1, "operation not permitted"},
      {73, "RFS specific error"},
      {116, "stale NFS file handle"},
      {121, "remote I/O error"},
      {132, "operation not possible due to RF-kill"},
      {41, "errno 41"},
      {58, "errno 58"},
      {133, "errno 133"},
      {4096, "errno 4096"},
      {-1, "errno -1"},
  };
  for (const auto& c : cases) {
    // Fresh for each case, so text left by an earlier number can't pass for this one's.
    std::string scratch;
    EXPECT_EQ(systemErrorText(c.number, scratch), c.text) << c.number;
  }
}

TEST(DriverError, Text) {
  // The third value is the errno: 2 adds a colon and its phrase after the message, while 0, as in
  // the SQLITE_BUSY case, adds nothing.
  EXPECT_EQ((DriverError{SQLITE_CANTOPEN, SQLITE_CANTOPEN, 2, "unable to open database file"}).text(),
            "unable to open database file: no such file or directory");
  EXPECT_EQ((DriverError{SQLITE_IOERR, SQLITE_IOERR_READ, 5, "disk I/O error"}).text(),
            "disk I/O error: input/output error");
  EXPECT_EQ((DriverError{SQLITE_BUSY, SQLITE_BUSY, 0, "database is locked"}).text(), "database is locked");
  // An empty message gives the code's standard text.
  EXPECT_EQ((DriverError{SQLITE_NOTADB, SQLITE_NOTADB, 0, ""}).text(), "file is not a database");
}

TEST(DriverError, ReadFromTheConnection) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  // The new database has no tables, so the statement fails to compile and leaves its message on
  // the connection.
  const int rc = sqlite3_exec(db, "SELECT * FROM users", nullptr, nullptr, nullptr);
  auto e = lastError(db, rc);
  EXPECT_EQ(e.code, SQLITE_ERROR);
  EXPECT_EQ(e.systemErrno, 0);
  EXPECT_EQ(e.text(), "no such table: users");
  // A call that failed while the connection reports no error keeps its own.
  sqlite3_exec(db, "SELECT 1", nullptr, nullptr, nullptr);
  EXPECT_EQ(lastError(db, SQLITE_MISUSE).text(), "bad parameter or other API misuse");
  // Without a connection, the code passed in is the only source for the text.
  EXPECT_EQ(lastError(nullptr, SQLITE_NOMEM).text(), "out of memory");
  sqlite3_close(db);
}

}  // namespace
}  // namespace stile::sqlite
