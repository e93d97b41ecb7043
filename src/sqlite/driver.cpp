/*
 * Connects SQLite to the SQL access layer. Opening a data source yields a configured connection,
 * which prepares statements; a query resets its statement, binds the arguments and returns a row
 * set that steps that same SQLite statement, so a statement serves one row set at a time. Row sets
 * refer to their statement and statements to their connection by plain reference, so the owner
 * must outlive what it handed out. Stored values are converted by their storage class and, for
 * integers and texts, by the declared column type.
 */
#include "sqlite/driver.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include "sql/driver.hpp"
#include "sqlite/date.hpp"
#include "sqlite/error.hpp"

namespace stile::sqlite {
namespace {

constexpr int busyTimeoutMs = 5000;

// The account functions every connection carries; each answers 0 and does
// nothing else.
void answerZero(sqlite3_context* ctx, int, sqlite3_value**) { sqlite3_result_int64(ctx, 0); }

struct Function {
  const char* name;
  int args;
};
// SQLite looks functions up by name and argument count, so a call with another count does not
// reach these entries.
constexpr Function functions[] = {
    {"authenticate", 2}, {"auth_user_add", 3}, {"auth_user_change", 3}, {"auth_user_delete", 1}, {"auth_enabled", 0},
};

class Conn;

class Stmt final : public sql::driver::Stmt {
 public:
  Stmt(Conn& conn, sqlite3_stmt* s) : conn_(conn), s_(s) {}
  ~Stmt() override { close(); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  int numInput() override { return sqlite3_bind_parameter_count(s_); }
  Query query(std::span<const std::string_view> args) override;
  sql::Error close() override;

  // Guards s_ and closed_ for the row set's calls and the finalize.
  std::mutex mu_;
  Conn& conn_;
  // Null when the text held nothing to run, and again after the finalize. SQLite's count, reset
  // and finalize functions accept null, so such a statement needs no special path outside the row
  // set.
  sqlite3_stmt* s_;
  // Kept apart from s_, whose null can also mean a statement that is open but has nothing to run.
  bool closed_ = false;
};

class Rows final : public sql::driver::Rows {
 public:
  explicit Rows(Stmt& stmt) : stmt_(stmt), columnCount_(sqlite3_column_count(stmt.s_)) {}

  const std::vector<std::string>& columns() override;
  Next next(std::span<sql::Value> dest) override;
  sql::Error close() override;

 private:
  Stmt& stmt_;
  const int columnCount_;
  // A flag of its own, because an empty list is also the valid answer for a statement without
  // columns.
  bool namesFetched_ = false;
  std::vector<std::string> names_;
  bool typesFetched_ = false;
  std::vector<std::string> declTypes_;  // lower-cased; empty when undeclared
  bool closed_ = false;
};

class Conn final : public sql::driver::Conn {
 public:
  explicit Conn(sqlite3* db) : db_(db) {}
  ~Conn() override {
    std::lock_guard lock(mu_);
    if (db_) sqlite3_close_v2(db_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  Prepared prepare(std::string_view query) override {
    sqlite3_stmt* s = nullptr;
    const int rc = sqlite3_prepare_v2(db_, query.data(), static_cast<int>(query.size()), &s, nullptr);
    // SQLITE_OK can come with a null s, for a text of blanks or comments; that still makes a valid
    // statement.
    if (rc != SQLITE_OK) return {nullptr, lastError(db_, rc).toError()};
    return {std::make_shared<Stmt>(*this, s), {}};
  }

  sql::Error close() override {
    sqlite3* db;
    {
      std::lock_guard lock(mu_);
      db = db_;
    }
    if (!db) return {};
    const int rc = sqlite3_close_v2(db);
    if (rc != SQLITE_OK) return lastError(db, rc).toError();
    // The handle is cleared only after a successful close. After a failure the connection still
    // counts as open, and the destructor closes the handle again.
    std::lock_guard lock(mu_);
    db_ = nullptr;
    return {};
  }

  sqlite3* handle() const { return db_; }

  bool isOpen() {
    std::lock_guard lock(mu_);
    return db_ != nullptr;
  }

 private:
  std::mutex mu_;  // guards db_ against a concurrent close
  sqlite3* db_;
};

Stmt::Query Stmt::query(std::span<const std::string_view> args) {
  // Ends any earlier run first, since SQLite refuses to bind to a statement that is still being
  // stepped.
  const int rc = sqlite3_reset(s_);
  if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE) return {nullptr, lastError(conn_.handle(), rc).toError()};
  for (std::size_t i = 0; i < args.size(); ++i) {
    // A non-null pointer even for an empty text, which SQLite would otherwise
    // bind as NULL. The 64-bit length keeps huge texts from wrapping; SQLite
    // refuses them as too big.
    const char* data = args[i].data() ? args[i].data() : "";
    // SQLite numbers parameters from 1, hence i + 1. SQLITE_TRANSIENT makes it copy the bytes
    // before returning, so the caller's views need to live only for this call.
    const int brc = sqlite3_bind_text64(s_, static_cast<int>(i + 1), data, args[i].size(), SQLITE_TRANSIENT,
                                        SQLITE_UTF8);
    if (brc != SQLITE_OK) return {nullptr, lastError(conn_.handle(), brc).toError()};
  }
  return {std::make_unique<Rows>(*this), {}};
}

// Takes the statement's mutex and then, through isOpen(), the connection's. The connection never
// takes a statement's mutex, which keeps this order free of deadlock; new code must not lock the
// other way round.
sql::Error Stmt::close() {
  std::lock_guard lock(mu_);
  if (closed_) return {};
  // Set before the outcome is known: a second close returns no error, whatever the first one
  // reported.
  closed_ = true;
  if (!conn_.isOpen()) return sql::Error("sqlite statement with already closed database connection");
  const int rc = sqlite3_finalize(s_);
  // SQLite frees the statement even when finalize returns an error, which is that of its last run.
  // With the pointer null, a later next() reports done and columns() fetches nothing.
  s_ = nullptr;
  if (rc != SQLITE_OK) return lastError(conn_.handle(), rc).toError();
  return {};
}

const std::vector<std::string>& Rows::columns() {
  std::lock_guard lock(stmt_.mu_);
  if (!namesFetched_ && stmt_.s_) {
    namesFetched_ = true;
    names_.reserve(static_cast<std::size_t>(columnCount_));
    for (int i = 0; i < columnCount_; ++i) {
      // The name belongs to SQLite and may vanish with the next call on the statement, so it is
      // copied. The copies also keep columns() answering after the statement is closed.
      const char* name = sqlite3_column_name(stmt_.s_, i);
      names_.emplace_back(name ? name : "");
    }
  }
  return names_;
}

Rows::Next Rows::next(std::span<sql::Value> dest) {
  std::lock_guard lock(stmt_.mu_);
  sqlite3_stmt* s = stmt_.s_;
  // A text with nothing to run (only blanks or comments) has no rows.
  if (!s) return {Step::done, {}};
  int rc = sqlite3_step(s);
  if (rc == SQLITE_DONE) return {Step::done, {}};
  if (rc != SQLITE_ROW) {
    // The reset ends the failed run, so that the statement can be run again, and returns the error
    // code of that run.
    rc = sqlite3_reset(s);
    return {Step::failed, lastError(stmt_.conn_.handle(), rc).toError()};
  }

  // Declared types are fetched once, at the first row, and lower-cased so that DATE and Date
  // compare equal. An expression has no declared type and gets an empty text.
  if (!typesFetched_) {
    typesFetched_ = true;
    declTypes_.reserve(static_cast<std::size_t>(columnCount_));
    for (int i = 0; i < columnCount_; ++i) {
      const char* t = sqlite3_column_decltype(s, i);
      std::string lower = t ? t : "";
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      declTypes_.push_back(std::move(lower));
    }
  }

  // With a shorter dest the columns beyond it are skipped; with a longer one its surplus elements
  // stay untouched.
  const auto n = std::min(dest.size(), static_cast<std::size_t>(columnCount_));
  for (std::size_t k = 0; k < n; ++k) {
    const int i = static_cast<int>(k);
    const std::string& decl = declTypes_[k];
    const bool isDate = decl == "date" || decl == "datetime" || decl == "timestamp";
    // SQLite types each value, not each column, so the storage class is asked anew in every row.
    // It must be asked before a value is read, because reading may convert the value.
    switch (sqlite3_column_type(s, i)) {
      case SQLITE_INTEGER: {
        const std::int64_t v = sqlite3_column_int64(s, i);
        if (isDate) {
          dest[k] = timeFromInteger(v);
        } else if (decl == "boolean") {
          // Positive integers are true; 0 and negative ones are false.
          dest[k] = v > 0;
        } else {
          dest[k] = v;
        }
        break;
      }
      case SQLITE_FLOAT:
        dest[k] = sqlite3_column_double(s, i);
        break;
      case SQLITE_TEXT: {
        // The text is fetched before its length: the first call may convert the value, and the
        // byte count must be that of the result.
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
        const auto len = static_cast<std::size_t>(sqlite3_column_bytes(s, i));
        const std::string_view text = p ? std::string_view(p, len) : std::string_view();
        if (isDate) {
          dest[k] = timeFromText(text);
        } else {
          dest[k] = std::string(text);
        }
        break;
      }
      case SQLITE_BLOB: {
        const auto* p = static_cast<const char*>(sqlite3_column_blob(s, i));
        const auto len = static_cast<std::size_t>(sqlite3_column_bytes(s, i));
        // SQLite returns null for a blob of length zero, which becomes empty bytes here and not
        // Null.
        dest[k] = sql::Bytes{p ? std::string(p, len) : std::string()};
        break;
      }
      default:
        dest[k] = sql::Null{};
    }
  }
  return {Step::row, {}};
}

sql::Error Rows::close() {
  std::lock_guard lock(stmt_.mu_);
  // A closed statement has already been finalized or given up, so there is nothing left to reset.
  if (stmt_.closed_ || closed_) return {};
  closed_ = true;
  const int rc = sqlite3_reset(stmt_.s_);
  if (rc != SQLITE_OK) return lastError(stmt_.conn_.handle(), rc).toError();
  return {};
}

class Driver final : public sql::driver::Driver {
 public:
  Opened open(std::string_view dataSource) override {
    // The copy supplies the terminating NUL that sqlite3_open_v2 needs and a string_view does not
    // promise.
    const std::string name(dataSource);
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(name.c_str(), &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) return fail(db, rc);

    // Comes before the other settings, so that a later one that meets a locked file waits up to
    // 5000 ms instead of failing at once.
    rc = sqlite3_exec(db, fmt::format("PRAGMA busy_timeout = {};", busyTimeoutMs).c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return fail(db, rc);
    for (const auto& f : functions) {
      rc = sqlite3_create_function(db, f.name, f.args, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, answerZero,
                                   nullptr, nullptr);
      if (rc != SQLITE_OK) return fail(db, rc);
    }
    rc = sqlite3_exec(db, fmt::format("PRAGMA locking_mode = {};", "NORMAL").c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return fail(db, rc);
    // This one reads the schema: the file's header is checked and a read lock
    // taken here, during the open.
    rc = sqlite3_exec(db, fmt::format("PRAGMA synchronous = {};", "NORMAL").c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return fail(db, rc);
    return {std::make_unique<Conn>(db), {}};
  }

 private:
  static Opened fail(sqlite3* db, int rc) {
    // The message lives in the connection, so it is read before the close. SQLite usually returns
    // a handle even from a failed open, and that handle has to be closed too.
    auto err = lastError(db, rc).toError();
    if (db) sqlite3_close_v2(db);
    return {nullptr, std::move(err)};
  }
};

}  // namespace

void registerDriver() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Before SQLite initialises: the global memory statistics would put every
    // allocation of every connection behind one process-wide mutex.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    sql::registerDriver("sqlite3", std::make_unique<Driver>());
  });
}

}  // namespace stile::sqlite
