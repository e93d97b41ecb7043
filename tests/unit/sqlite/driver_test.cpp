#include "sqlite/driver.hpp"

#include <grp.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sql/db.hpp"

namespace stile::sqlite {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The star makes the table's column order decide which field gets which value, so the tests can
// vary the order and number of columns.
constexpr std::string_view accountQuery = "SELECT * FROM users WHERE name=?";

// A fresh directory of its own for each case, removed at the end.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X in place with a unique ending, so it needs a writable string, and
    // the path is known only after the call.
    std::string tmpl = (fs::temp_directory_path() / "sqlite-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    // The error_code forms do not throw, which matters in a destructor. The owner's rights are
    // added first because entries cannot be removed from a directory without write and search
    // permission.
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  // A copy would remove the same directory a second time.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Runs SQL on the file with a connection of the test's own.
void exec(const fs::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  // A failed ASSERT leaves only this helper, not the test that called it.
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* msg = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "") << "\n" << sql;
  // The message is allocated by SQLite and has to be freed by it; a null pointer is accepted.
  // Closing the connection afterwards leaves no lock on the file for the test to meet.
  sqlite3_free(msg);
  sqlite3_close(db);
}

struct Lookup {
  std::string error;  // empty on success
  // Has no entries if the prepare failed, otherwise one per destination, even when the read
  // failed. Check the error before indexing.
  std::vector<std::string> fields;
};

// Prepares the query on the handle and reads one row into as many texts as
// the query has destinations.
Lookup lookup(sql::DB& db, std::string_view query, std::initializer_list<std::string_view> args,
              std::size_t destinations = 4) {
  Lookup out;
  auto prepared = db.prepare(query);
  if (prepared.error) {
    out.error = "prepare: " + prepared.error.text();
    return out;
  }
  // Sized before the addresses are taken, since growing the vector later would move the strings.
  out.fields.resize(destinations);
  std::string* d[8] = {};
  for (std::size_t i = 0; i < destinations; ++i) d[i] = &out.fields[i];
  sql::Error err;
  // The destinations are passed as a braced list, whose length is fixed when compiling, so each
  // number of fields needs a case of its own. A test with another number has to add one, or it
  // aborts here.
  switch (destinations) {
    case 1: err = prepared.stmt->queryRow(args, {d[0]}); break;
    case 4: err = prepared.stmt->queryRow(args, {d[0], d[1], d[2], d[3]}); break;
    case 5: err = prepared.stmt->queryRow(args, {d[0], d[1], d[2], d[3], d[4]}); break;
    default: std::abort();
  }
  if (err) out.error = "read: " + err.text();
  prepared.stmt->close();
  return out;
}

class Sqlite : public ::testing::Test {
 protected:
  // Runs for each test, so registerDriver has to bear being called again in the same process.
  // Opening the handle does not create the file yet.
  void SetUp() override {
    registerDriver();
    file = dir.path() / "data.db";
    db = sql::open("sqlite3", file.string()).db;
    ASSERT_TRUE(db);
  }

  Lookup account(std::string_view name) { return lookup(*db, accountQuery, {name}); }

  // Declared before the handle and so destroyed after it: the connections are closed before the
  // directory is removed.
  TempDir dir;
  fs::path file;
  std::unique_ptr<sql::DB> db;
};

TEST_F(Sqlite, ReadsTheRowByPosition) {
  exec(file,
       "CREATE TABLE users(uid, name TEXT, password TEXT, role);"
       "INSERT INTO users VALUES(1, 'alice', 'wonderland', 'admin');"
       "INSERT INTO users VALUES(2, 'bob', 'builder', 'user');");
  // Columns go by position: uid into the first field, and so on.
  auto r = account("bob");
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.fields, (std::vector<std::string>{"2", "bob", "builder", "user"}));
  EXPECT_EQ(account("carol").error, "read: sql: no rows in result set");
  // SQLite compares text byte by byte by default, so 'Alice' does not find 'alice'.
  EXPECT_EQ(account("Alice").error, "read: sql: no rows in result set");
  EXPECT_EQ(db->stats().open, 1u);
  EXPECT_EQ(db->stats().idle, 1u);
}

TEST_F(Sqlite, NamesAreBoundWhole) {
  exec(file,
       "CREATE TABLE users(name TEXT, password TEXT, uid, role);"
       "INSERT INTO users VALUES(NULL, 'null', 1, 'r');"
       "INSERT INTO users VALUES('', 'empty', 2, 'r');"
       "INSERT INTO users VALUES(CAST(x'61006263' AS TEXT), 'nul', 3, 'r');"
       "INSERT INTO users VALUES('blob', x'610062', 4, x'');");
  // Finds the row with the empty name. Bound as NULL, the name would find nothing, since a
  // comparison with NULL is never true in SQL, not even for the row whose name is NULL.
  EXPECT_EQ(account("").fields, (std::vector<std::string>{"", "empty", "2", "r"}));
  // These are the four bytes of the third row: a, zero, b, c. A binding cut at the zero byte would
  // look for "a", which the next line shows matches no row.
  EXPECT_EQ(account(std::string_view("a\0bc", 4)).fields[1], "nul");
  EXPECT_EQ(account("a").error, "read: sql: no rows in result set");
  // A default string_view has a null data pointer, which SQLite would bind as NULL if it were
  // passed on as it is. It must count as the empty text.
  EXPECT_EQ(account(std::string_view()).fields[1], "empty");
  // Byte strings are copied with their length; an empty one is a value.
  EXPECT_EQ(account("blob").fields, (std::vector<std::string>{"blob", std::string("a\0b", 3), "4", ""}));
}

TEST_F(Sqlite, ReadFailures) {
  exec(file,
       "CREATE TABLE users(name, password, uid, role);"
       "INSERT INTO users VALUES('nul3', 'pw', NULL, 'r');"
       "INSERT INTO users VALUES('nul24', NULL, 'u', NULL);"
       "CREATE TABLE five(name, password, uid, role, extra);"
       "INSERT INTO five VALUES('a', 'b', 'c', 'd', 'e');");
  auto r = account("nul3");
  EXPECT_EQ(r.error, "read: sql: Scan error on column index 2, name \"uid\": converting NULL to string is unsupported");
  EXPECT_EQ(r.fields, (std::vector<std::string>{"nul3", "pw", "", ""}));
  // Both password and role are NULL here; the read stops at the first of them.
  EXPECT_EQ(account("nul24").error,
            "read: sql: Scan error on column index 1, name \"password\": converting NULL to string is unsupported");
  // The number of columns is compared only once there is a row: the same query for 'z' reports the
  // missing row instead.
  EXPECT_EQ(lookup(*db, "SELECT * FROM five WHERE name=?", {"a"}).error,
            "read: sql: expected 5 destination arguments in Scan, not 4");
  EXPECT_EQ(lookup(*db, "SELECT * FROM five WHERE name=?", {"z"}).error, "read: sql: no rows in result set");
  EXPECT_EQ(lookup(*db, "SELECT * FROM five WHERE name=?", {"a"}, 5).fields,
            (std::vector<std::string>{"a", "b", "c", "d", "e"}));
}

TEST_F(Sqlite, PrepareFailures) {
  EXPECT_EQ(account("a").error, "prepare: no such table: users");
  // The table is made on another connection, while the pool keeps the one from the failed lookup.
  // That connection has to notice the new schema.
  exec(file, "CREATE TABLE users(login, password, uid, role);");
  EXPECT_EQ(account("a").error, "prepare: no such column: name");
  // The connection stayed usable and went back to the pool.
  EXPECT_EQ(db->stats().open, 1u);
  EXPECT_EQ(db->stats().idle, 1u);
}

// The values of each storage class and declared type, and the text each
// reads as.
TEST_F(Sqlite, ValuesAsText) {
  struct Case {
    const char* type;
    const char* stored;
    const char* text;
  } cases[] = {
      {"", "42", "42"},
      {"INTEGER", "-7", "-7"},
      {"INTEGER", "9223372036854775807", "9223372036854775807"},
      {"TEXT", "'alice'", "alice"},
      {"TEXT", "''", ""},
      {"REAL", "2.5", "2.5"},
      {"REAL", "1000000", "1e+06"},
      {"REAL", "1500000", "1.5e+06"},
      {"REAL", "100000", "100000"},
      {"REAL", "0.00001", "1e-05"},
      {"REAL", "0.1", "0.1"},
      {"REAL", "1e999", "+Inf"},
      {"", "x''", ""},
      {"BLOB", "x'68ff'", "h\xff"},
      {"BOOLEAN", "1", "true"},
      {"boolean", "2", "true"},
      {"Boolean", "0", "false"},
      {"BOOLEAN", "-1", "false"},
      {"BOOLEAN", "'yes'", "yes"},
      {"BOOLEAN", "0.5", "0.5"},
      {"BOOL", "1", "1"},
      {"DATETIME", "'2023-05-16 12:36:15'", "2023-05-16T12:36:15Z"},
      {"Date", "'2023-05-16'", "2023-05-16T00:00:00Z"},
      {"timestamp", "'2023-05-16T12:36:15Z'", "2023-05-16T12:36:15Z"},
      {"DATETIME", "'2023-05-16 12:36:15+02:00'", "2023-05-16T12:36:15+02:00"},
      {"DATETIME", "'2023-05-16T12:36:15-05:30Z'", "2023-05-16T12:36:15-05:30"},
      {"DATETIME", "'2023-05-16 12:36:15+00:00'", "2023-05-16T12:36:15Z"},
      {"DATETIME", "'2023-05-16 12:36:15.120'", "2023-05-16T12:36:15.12Z"},
      {"DATETIME", "'2023-05-16T12:36:15,5'", "2023-05-16T12:36:15.5Z"},
      {"DATETIME", "'2023-05-16 12:36:15.1234567891234+01:00'", "2023-05-16T12:36:15.123456789+01:00"},
      {"DATETIME", "'2023-05-16 1:02:03'", "2023-05-16T01:02:03Z"},
      {"DATETIME", "'2023-05-16 12:36'", "2023-05-16T12:36:00Z"},
      {"DATETIME", "'2023-05-16T12:36Z'", "2023-05-16T12:36:00Z"},
      {"DATE", "'2024-02-29'", "2024-02-29T00:00:00Z"},
      // An offset takes any two digits for hours and for minutes.
      {"DATETIME", "'2023-05-16T00:10:00+24:00'", "2023-05-16T00:10:00+24:00"},
      {"DATETIME", "'2023-05-16 00:10:00-24:00'", "2023-05-16T00:10:00-24:00"},
      {"DATETIME", "'2023-05-16 00:10:00+99:99'", "2023-05-16T00:10:00+99:99"},
      {"DATETIME", "'2023-05-16 00:10:00+00:60'", "2023-05-16T00:10:00+01:00"},
      {"DATETIME", "'0000-01-01 00:00:00+99:99'", "0000-01-01T00:00:00+99:99"},
      {"DATETIME", "'9999-12-31 23:59:59.5-99:99Z'", "9999-12-31T23:59:59.5-99:99"},
      // Texts that fit no form read as the zero time.
      {"DATETIME", "'not a date'", "0001-01-01T00:00:00Z"},
      {"DATETIME", "''", "0001-01-01T00:00:00Z"},
      {"DATE", "'2023-02-29'", "0001-01-01T00:00:00Z"},
      {"DATE", "'2023-13-01'", "0001-01-01T00:00:00Z"},
      {"DATE", "'23-05-16'", "0001-01-01T00:00:00Z"},
      {"DATETIME", "'2023-05-16 24:00:00'", "0001-01-01T00:00:00Z"},
      {"DATETIME", "'2023-05-16 12:60'", "0001-01-01T00:00:00Z"},
      {"DATETIME", "'2023-05-16 12:36:15ZZ'", "0001-01-01T00:00:00Z"},
      {"DATETIME", "'2023-05-16 12:36:15.'", "0001-01-01T00:00:00Z"},
      {"DATETIME", "'2023-05-16 12:36+02:00'", "0001-01-01T00:00:00Z"},
      {"DATETIME", "'2023-05-16 12:36:15+2:00'", "0001-01-01T00:00:00Z"},
      {"DATETIME", "'2023-05-16 12:36:15+100:00'", "0001-01-01T00:00:00Z"},
      {"DATETIME", "'2023-05-16 12:36:15+02:0a'", "0001-01-01T00:00:00Z"},
      {"DATETIME", "'2023-05-16 12:36:15 '", "0001-01-01T00:00:00Z"},
      // Integers count seconds up to ±10^12, milliseconds beyond, exactly.
      {"DATETIME", "1684240575", "2023-05-16T12:36:15Z"},
      {"TIMESTAMP", "1684240575123", "2023-05-16T12:36:15.123Z"},
      {"DATE", "0", "1970-01-01T00:00:00Z"},
      {"DATETIME", "1000000000000", "33658-09-27T01:46:40Z"},
      {"DATETIME", "1000000000001", "2001-09-09T01:46:40.001Z"},
      {"DATETIME", "-1000000000000", "-29719-04-05T22:13:20Z"},
      {"DATETIME", "-1000000000001", "1938-04-24T22:13:19.999Z"},
      {"DATETIME", "9223372036854775807", "292278994-08-17T07:12:55.807Z"},
      {"DATETIME", "-9223372036854775808", "-292275055-05-16T16:47:04.192Z"},
      // A double stays a double; other declared types read as stored.
      {"DATE", "2.5", "2.5"},
      {"DATETIME(3)", "'2023-05-16 12:36:15'", "2023-05-16 12:36:15"},
      {"TIMESTAMP WITH TIME ZONE", "1684240575", "1684240575"},
  };
  std::string sql;
  int i = 0;
  for (const auto& c : cases) {
    sql += "CREATE TABLE t" + std::to_string(i) + "(k, v " + c.type + ");";
    sql += "INSERT INTO t" + std::to_string(i) + " VALUES('k', " + c.stored + ");";
    ++i;
  }
  exec(file, sql);
  i = 0;
  for (const auto& c : cases) {
    auto r = lookup(*db, "SELECT v FROM t" + std::to_string(i++) + " WHERE k=?", {"k"}, 1);
    EXPECT_EQ(r.error, "") << c.type << " " << c.stored;
    if (r.error.empty()) {
      EXPECT_EQ(r.fields[0], c.text) << c.type << " " << c.stored;
    }
  }
}

TEST_F(Sqlite, EachConnectionCarriesItsSettingsAndFunctions) {
  // In milliseconds. The lock tests below depend on it: a lock of 2 seconds is waited out, one of
  // 6 seconds is not.
  EXPECT_EQ(lookup(*db, "PRAGMA busy_timeout", {}, 1).fields[0], "5000");
  // SQLite reports the setting as a number, where 1 stands for NORMAL.
  EXPECT_EQ(lookup(*db, "PRAGMA synchronous", {}, 1).fields[0], "1");
  EXPECT_EQ(lookup(*db, "PRAGMA locking_mode", {}, 1).fields[0], "normal");
  auto r = lookup(*db,
                  "SELECT authenticate('a', 'b'), auth_user_add('a', 'b', 1), auth_user_change('a', 'b', 1), "
                  "auth_user_delete('a'), auth_enabled()",
                  {}, 5);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.fields, (std::vector<std::string>{"0", "0", "0", "0", "0"}));
  // SQLite checks the number of arguments while it compiles a statement, so the error comes from
  // the prepare and not from the read.
  EXPECT_EQ(lookup(*db, "SELECT auth_enabled(1)", {}, 1).error,
            "prepare: wrong number of arguments to function auth_enabled()");
}

// The memory statistics are switched off before SQLite initialises: with them
// on, every allocation of every connection takes one process-wide mutex.
TEST_F(Sqlite, MemoryStatisticsAreOff) {
  exec(file, "CREATE TABLE users (name TEXT, password TEXT, uid TEXT, role TEXT);"
             "INSERT INTO users VALUES ('alice', 'pw', '1', 'admin');");
  // The lookup makes SQLite initialise and allocate first. Without it, a use of 0 would prove
  // nothing.
  EXPECT_EQ(account("alice").error, "");
  // Starting from -1 shows that the zeros below were written by the call.
  sqlite3_int64 used = -1, highest = -1;
  ASSERT_EQ(sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &used, &highest, 0), SQLITE_OK);
  EXPECT_EQ(used, 0);
  EXPECT_EQ(highest, 0);
}

TEST_F(Sqlite, MissingFileIsCreatedEmpty) {
  EXPECT_FALSE(fs::exists(file));  // the handle alone touches nothing
  EXPECT_EQ(account("a").error, "prepare: no such table: users");
  ASSERT_TRUE(fs::exists(file));
  // SQLite writes its header only with the first change to the database. Looking for a missing
  // table changes nothing, so the file stays at 0 bytes.
  EXPECT_EQ(fs::file_size(file), 0u);
  EXPECT_EQ(account("a").error, "prepare: no such table: users");
  EXPECT_EQ(fs::file_size(file), 0u);

  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The mask can be read only by setting a new one, so it is set to 0 and put back at once.
  const mode_t mask = umask(0);
  umask(mask);
  // The first mask drops the file type bits. With a umask of 022 the file has to be 0644, with 077
  // it has to be 0600.
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
}

TEST_F(Sqlite, ReadOnlyFileWorks) {
  exec(file, "CREATE TABLE users(name, password, uid, role); INSERT INTO users VALUES('a', 'b', 'c', 'd');");
  // Without write permission the file cannot be opened for writing, so the driver has to make do
  // with reading. For root the permission does not apply, and the test passes without reaching
  // that path.
  fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(account("a").fields, (std::vector<std::string>{"a", "b", "c", "d"}));
}

// The failures of opening a connection, each at the prepare.
TEST(SqliteOpen, Failures) {
  registerDriver();
  TempDir dir;
  const auto& d = dir.path();
  fs::create_directories(d / "dir.db");
  std::ofstream(d / "plain") << "x";
  // The content has to be there: SQLite takes an empty file for an empty database, but refuses one
  // whose header is wrong.
  std::ofstream(d / "garbage.db") << std::string(4096, 'g');
  struct Case {
    fs::path source;
    const char* error;
  } cases[] = {
      {d / "missing" / "data.db", "unable to open database file: no such file or directory"},
      {d / "dir.db", "unable to open database file: is a directory"},
      {d / "plain" / "data.db", "unable to open database file: not a directory"},
      {d / "garbage.db", "file is not a database"},
  };
  for (const auto& c : cases) {
    auto db = sql::open("sqlite3", c.source.string()).db;
    // The second attempt has to fail in the same way, so the first may neither leave a connection
    // in the pool nor change the files.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto p = db->prepare(accountQuery);
      EXPECT_FALSE(p.stmt);
      EXPECT_EQ(p.error.text(), c.error) << c.source;
      EXPECT_EQ(db->stats().open, 0u) << c.source;  // nothing is left behind
    }
  }
  EXPECT_FALSE(fs::exists(d / "missing"));
}

// The checks of files that the user may not open, as failure texts (empty
// when all pass), so that a child under another user can hand them back.
std::string permissionFailures(const fs::path& dir) {
  std::string failures;
  auto fail = [&failures](const fs::path& where, std::string_view what) {
    failures.append(where.string()).append(": ").append(what).append("\n");
  };
  auto makeDirectory = [&fail](const fs::path& p) {
    std::error_code ec;
    fs::create_directory(p, ec);
    if (ec) fail(p, "cannot make the directory: " + ec.message());
  };
  auto create = [&fail](const fs::path& file) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open(file.c_str(), &db);
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, "CREATE TABLE users(name, password, uid, role);", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) fail(file, std::string("cannot create: ") + sqlite3_errmsg(db));
    sqlite3_close(db);
  };
  auto setPermissions = [&fail](const fs::path& p, fs::perms perms) {
    std::error_code ec;
    fs::permissions(p, perms, ec);
    if (ec) fail(p, "cannot set permissions: " + ec.message());
  };
  auto expectPrepare = [&fail](const fs::path& file, std::string_view want) {
    auto db = sql::open("sqlite3", file.string()).db;
    std::string got = db->prepare(accountQuery).error.text();
    if (got != want) fail(file, "prepare gave \"" + got + "\", not \"" + std::string(want) + "\"");
  };

  const auto locked = dir / "locked";
  makeDirectory(locked);
  create(locked / "data.db");
  const auto unreadable = dir / "unreadable.db";
  create(unreadable);
  setPermissions(unreadable, fs::perms::none);
  setPermissions(locked, fs::perms::none);
  for (const auto& source : {locked / "data.db", unreadable}) {
    expectPrepare(source, "unable to open database file: permission denied");
  }
  // A missing file in a directory that may not be written: the read-only
  // retry finds no file.
  const auto readOnlyDir = dir / "ro";
  makeDirectory(readOnlyDir);
  setPermissions(readOnlyDir, fs::perms::owner_read | fs::perms::owner_exec);
  expectPrepare(readOnlyDir / "data.db", "unable to open database file: no such file or directory");
  return failures;
}

// Root is not refused by permissions, so as root the checks run in a child
// that has become nobody, in a directory given to nobody; the child hands its
// failures back through a pipe and ends with _exit, past gtest's and the
// sanitizers' exit work.
TEST(SqliteOpen, PermissionDenied) {
  registerDriver();
  TempDir dir;
  if (geteuid() != 0) {
    EXPECT_EQ(permissionFailures(dir.path()), "");
    return;
  }
  constexpr uid_t nobody = 65534;
  constexpr gid_t nogroup = 65534;
  ASSERT_EQ(chown(dir.path().c_str(), nobody, nogroup), 0) << std::strerror(errno);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0) << std::strerror(errno);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0) << std::strerror(errno);
  if (pid == 0) {
    close(fds[0]);
    const char* failedCall = nullptr;
    if (setgroups(0, nullptr) != 0) {
      failedCall = "setgroups";
    } else if (setgid(nogroup) != 0) {
      failedCall = "setgid";
    } else if (setuid(nobody) != 0) {
      failedCall = "setuid";
    } else if (chdir(dir.path().c_str()) != 0) {
      failedCall = "chdir";
    }
    std::string failures;
    if (failedCall) {
      failures = std::string(failedCall) + ": " + std::strerror(errno) + "\n";
    } else if (geteuid() != nobody || getegid() != nogroup) {
      failures = "still uid " + std::to_string(geteuid()) + ", gid " + std::to_string(getegid()) + "\n";
    } else {
      failures = permissionFailures(dir.path());
    }
    std::string_view rest = failures;
    while (!rest.empty()) {
      ssize_t n = write(fds[1], rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    _exit(failures.empty() ? 0 : 1);
  }
  close(fds[1]);
  std::string failures;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    failures.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid) << std::strerror(errno);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child as nobody ended with status " << status;
  EXPECT_EQ(failures, "");
}

// Holds an exclusive lock on the file from another connection for the given
// time, from the moment the constructor returns.
class LockHolder {
 public:
  LockHolder(const fs::path& file, std::chrono::milliseconds hold) {
    thread_ = std::thread([this, file, hold] {
      sqlite3* db = nullptr;
      sqlite3_open(file.c_str(), &db);
      // Stored before held_ is set, so that locked() gives the final answer as soon as the
      // constructor returns.
      locked_ = sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
      held_ = true;
      held_.notify_all();
      std::this_thread::sleep_for(hold);
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
      sqlite3_close(db);
    });
    // Blocks while held_ is false and returns at once if the thread has already set it. It is set
    // even when the lock was not obtained, so the constructor cannot hang on that, and callers
    // have to check locked().
    held_.wait(false);
  }
  // Waits for the rest of the hold time, so the lock is gone once the object is destroyed.
  ~LockHolder() { thread_.join(); }
  bool locked() const { return locked_; }

 private:
  std::atomic<bool> held_{false};
  std::atomic<bool> locked_{false};
  std::thread thread_;
};

TEST_F(Sqlite, ShortLockDelaysTheLookup) {
  exec(file, "CREATE TABLE users(name, password, uid, role); INSERT INTO users VALUES('a', 'b', 'c', 'd');");
  // Prepared before the lock is taken, so that the connection is already open and only the read
  // meets the lock.
  auto stmt = db->prepare(accountQuery);
  ASSERT_FALSE(stmt.error);
  // 2 seconds is less than the busy timeout of 5, so the read waits and then succeeds.
  LockHolder holder(file, 2s);
  ASSERT_TRUE(holder.locked());
  std::string n, p, u, r;
  EXPECT_FALSE(stmt.stmt->queryRow({"a"}, {&n, &p, &u, &r}));
  EXPECT_EQ(p, "b");
}

TEST_F(Sqlite, LockBeyondTheBusyTimeoutFailsTheRead) {
  exec(file, "CREATE TABLE users(name, password, uid, role); INSERT INTO users VALUES('a', 'b', 'c', 'd');");
  auto stmt = db->prepare(accountQuery);
  ASSERT_FALSE(stmt.error);
  std::string n, p, u, r;
  {
    // The read gives up after about 5 of the 6 seconds. The end of this block joins the holder, so
    // the next read finds the file unlocked.
    LockHolder holder(file, 6s);
    ASSERT_TRUE(holder.locked());
    EXPECT_EQ(stmt.stmt->queryRow({"a"}, {&n, &p, &u, &r}).text(), "database is locked");
  }
  // The connection and the statement stay usable.
  EXPECT_FALSE(stmt.stmt->queryRow({"a"}, {&n, &p, &u, &r}));
  EXPECT_EQ(p, "b");
  EXPECT_EQ(db->stats().open, 1u);
  EXPECT_EQ(db->stats().idle, 1u);
}

TEST_F(Sqlite, LockBeyondTheBusyTimeoutFailsTheOpen) {
  exec(file, "CREATE TABLE users(name, password, uid, role);");
  LockHolder holder(file, 6s);
  ASSERT_TRUE(holder.locked());
  // The handle has no connection yet, so the lookup has to open one while the file is locked. The
  // error therefore comes from the prepare, and the failed connection is not counted as open.
  EXPECT_EQ(account("a").error, "prepare: database is locked");
  EXPECT_EQ(db->stats().open, 0u);
}

}  // namespace
}  // namespace stile::sqlite
