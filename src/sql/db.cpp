#include "sql/db.hpp"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "sql/convert.hpp"
#include "sql/driver.hpp"
#include "text/quote.hpp"

namespace stile::sql {
namespace {

// One driver connection in the pool, with the driver statements prepared on
// it. Driver statements are declared after the connection so that they are
// destroyed before it.
struct PooledConn {
  explicit PooledConn(std::unique_ptr<driver::Conn> c) : conn(std::move(c)) {}

  std::unique_ptr<driver::Conn> conn;

  // Guards the use of conn, openStmts and finalClosed.
  std::mutex mu;
  std::vector<std::shared_ptr<driver::Stmt>> openStmts;
  bool finalClosed = false;

  // Guarded by the pool's lock.
  bool inUse = false;
  std::vector<std::shared_ptr<driver::Stmt>> onPut;  // finalized when returned

  void removeOpenStmt(const std::shared_ptr<driver::Stmt>& ds) {
    std::lock_guard lock(mu);
    auto it = std::find(openStmts.begin(), openStmts.end(), ds);
    if (it != openStmts.end()) openStmts.erase(it);
  }
};

struct Taken {
  std::shared_ptr<PooledConn> conn;
  Error error;
};

// Prepares on a connection the caller holds; the statement is tracked on the
// connection until it is finalized.
driver::Conn::Prepared prepareOn(PooledConn& pc, std::string_view query) {
  std::lock_guard lock(pc.mu);
  auto prepared = pc.conn->prepare(query);
  if (!prepared.error) pc.openStmts.push_back(prepared.stmt);
  return prepared;
}

}  // namespace

struct DB::Pool {
  Pool(driver::Driver& d, std::string_view source) : drv(d), dataSource(source) {}

  driver::Driver& drv;
  const std::string dataSource;

  mutable std::mutex mu;
  std::vector<std::shared_ptr<PooledConn>> idle;  // in the order returned
  std::size_t numOpen = 0;
  bool closed = false;

  // The idle connection returned last, or a new one. Never waits.
  Taken take() {
    {
      std::lock_guard lock(mu);
      if (closed) return {nullptr, Error("sql: database is closed")};
      if (!idle.empty()) {
        auto c = std::move(idle.back());
        idle.pop_back();
        c->inUse = true;
        return {std::move(c), {}};
      }
      ++numOpen;
    }
    auto opened = drv.open(dataSource);
    if (opened.error) {
      std::lock_guard lock(mu);
      --numOpen;
      return {nullptr, std::move(opened.error)};
    }
    auto c = std::make_shared<PooledConn>(std::move(opened.conn));
    c->inUse = true;
    return {std::move(c), {}};
  }

  // Gives a connection back at the end of a step. The step's error does not
  // keep it out of the pool: a connection on which a prepare or a read failed
  // stays usable.
  void put(std::shared_ptr<PooledConn> c) {
    // The statements closed while the step used the connection are finalized
    // while it is still marked in use, so before anyone can take it, but
    // outside the pool's lock, which every step of every request needs.
    std::vector<std::shared_ptr<driver::Stmt>> finalize;
    std::unique_lock lock(mu);
    while (!c->onPut.empty()) {
      finalize.swap(c->onPut);
      lock.unlock();
      for (auto& ds : finalize) ds->close();  // a failed finalize is not looked at
      finalize.clear();
      lock.lock();
    }
    c->inUse = false;
    if (!closed && idle.size() < maxIdleConns) {
      idle.push_back(std::move(c));
      return;
    }
    lock.unlock();
    closeConn(*c);
  }

  // Finalizes the statements still prepared on the connection, then closes it.
  void closeConn(PooledConn& c) {
    {
      std::lock_guard lock(c.mu);
      for (auto& ds : c.openStmts) ds->close();
      c.openStmts.clear();
      c.conn->close();
      c.finalClosed = true;
    }
    std::lock_guard lock(mu);
    --numOpen;
  }

  // A closed prepared statement no longer needs ds: finalize it now, or when
  // the step that is using its connection returns it.
  void noteUnusedDriverStmt(const std::shared_ptr<PooledConn>& c, const std::shared_ptr<driver::Stmt>& ds) {
    bool deferred = false;
    {
      std::lock_guard lock(mu);
      if (c->inUse) {
        c->onPut.push_back(ds);
        deferred = true;
      }
    }
    if (deferred) {
      c->removeOpenStmt(ds);
      return;
    }
    // Finalized outside the pool's lock. The connection's own lock orders this
    // with closing the connection, which finalizes every statement still open
    // on it: whichever comes first finalizes ds, exactly once.
    std::lock_guard connLock(c->mu);
    auto it = std::find(c->openStmts.begin(), c->openStmts.end(), ds);
    if (it == c->openStmts.end()) return;
    c->openStmts.erase(it);
    if (!c->finalClosed) ds->close();
  }
};

struct Stmt::State {
  struct ConnStmt {
    std::shared_ptr<PooledConn> conn;
    std::shared_ptr<driver::Stmt> stmt;  // destroyed before conn
  };

  State(std::shared_ptr<DB::Pool> p, std::string_view q, ConnStmt first) : pool(std::move(p)), query(q) {
    css.push_back(std::move(first));
  }

  std::shared_ptr<DB::Pool> pool;
  const std::string query;
  std::mutex mu;  // guards closed and css
  bool closed = false;
  std::vector<ConnStmt> css;
};

DB::DB(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

DB::~DB() {
  std::vector<std::shared_ptr<PooledConn>> idle;
  {
    std::lock_guard lock(pool_->mu);
    pool_->closed = true;
    idle.swap(pool_->idle);
  }
  for (auto& c : idle) pool_->closeConn(*c);
}

DB::Stats DB::stats() const {
  std::lock_guard lock(pool_->mu);
  return {pool_->numOpen, pool_->idle.size()};
}

Opened open(std::string_view driverName, std::string_view dataSource) {
  auto* d = findDriver(driverName);
  if (!d) return {nullptr, Error(fmt::format("sql: unknown driver {} (forgotten import?)", text::quote(driverName)))};
  return {std::unique_ptr<DB>(new DB(std::make_shared<DB::Pool>(*d, dataSource))), {}};
}

DB::Prepared DB::prepare(std::string_view query) {
  auto taken = pool_->take();
  if (taken.error) return {nullptr, std::move(taken.error)};
  auto prepared = prepareOn(*taken.conn, query);
  if (prepared.error) {
    pool_->put(std::move(taken.conn));
    return {nullptr, std::move(prepared.error)};
  }
  std::shared_ptr<PooledConn> conn = taken.conn;
  pool_->put(std::move(taken.conn));
  auto state = std::make_unique<Stmt::State>(pool_, query, Stmt::State::ConnStmt{std::move(conn), std::move(prepared.stmt)});
  return {std::unique_ptr<Stmt>(new Stmt(std::move(state))), {}};
}

Stmt::Stmt(std::unique_ptr<State> state) : state_(std::move(state)) {}

Stmt::~Stmt() { close(); }

Error Stmt::queryRow(std::initializer_list<std::string_view> args, std::initializer_list<std::string*> dests) {
  auto& s = *state_;
  {
    std::lock_guard lock(s.mu);
    if (s.closed) return Error("sql: statement is closed");
  }

  // Any pooled connection will do; the statement is prepared on it when it is
  // not yet.
  auto taken = s.pool->take();
  if (taken.error) return std::move(taken.error);
  auto conn = std::move(taken.conn);
  std::shared_ptr<driver::Stmt> ds;
  {
    std::lock_guard lock(s.mu);
    for (auto& cs : s.css) {
      if (cs.conn == conn) {
        ds = cs.stmt;
        break;
      }
    }
  }
  if (!ds) {
    auto prepared = prepareOn(*conn, s.query);
    if (prepared.error) {
      s.pool->put(std::move(conn));
      return std::move(prepared.error);
    }
    ds = prepared.stmt;
    std::lock_guard lock(s.mu);
    s.css.push_back({conn, std::move(prepared.stmt)});
  }

  const int want = ds->numInput();
  if (want >= 0 && static_cast<std::size_t>(want) != args.size()) {
    s.pool->put(std::move(conn));
    return Error(fmt::format("sql: expected {} arguments, got {}", want, args.size()));
  }
  auto query = ds->query(std::span<const std::string_view>(args.begin(), args.size()));
  if (query.error) {
    s.pool->put(std::move(conn));
    return std::move(query.error);
  }

  // From here the row set holds the connection until it is closed.
  auto& rows = *query.rows;
  auto closeRows = [&] {
    Error err;
    {
      std::lock_guard lock(conn->mu);
      err = rows.close();
    }
    s.pool->put(std::move(conn));
    return err;
  };

  const std::size_t ncols = rows.columns().size();
  std::vector<Value> values(ncols);
  auto next = rows.next(values);
  if (next.step == driver::Rows::Step::done) {
    closeRows();
    return Error("sql: no rows in result set");
  }
  if (next.step == driver::Rows::Step::failed) {
    closeRows();
    return std::move(next.error);
  }
  // The values are copies, so the connection goes back before they are
  // turned into text: other lookups may take it a little sooner.
  Error closed = closeRows();
  if (ncols != dests.size()) {
    return Error(fmt::format("sql: expected {} destination arguments in Scan, not {}", ncols, dests.size()));
  }
  std::size_t i = 0;
  for (auto* dest : dests) {
    if (!assignText(values[i], *dest)) {
      return Error(fmt::format("sql: Scan error on column index {}, name {}: converting NULL to string is unsupported",
                               i, text::quote(rows.columns()[i])));
    }
    ++i;
  }
  return closed;
}

void Stmt::close() {
  auto& s = *state_;
  std::vector<State::ConnStmt> css;
  {
    std::lock_guard lock(s.mu);
    if (s.closed) return;
    s.closed = true;
    css.swap(s.css);
  }
  for (auto& cs : css) s.pool->noteUnusedDriverStmt(cs.conn, cs.stmt);
}

}  // namespace stile::sql
