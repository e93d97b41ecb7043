// login-service: checks an account's name and password against the users
// table of ./database/data.db and answers POST /login with indented JSON.

#include <array>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "http/console.hpp"
#include "json/record.hpp"
#include "sql/db.hpp"
#include "sqlite/driver.hpp"
#include "text/quote.hpp"
#include "web/context.hpp"
#include "web/engine.hpp"
#include "web/mode.hpp"
#include "web/output.hpp"
#include "web/panic.hpp"

namespace {

// The login request.
struct loginInput {
  std::string Name;
  std::string Password;
};

// One row of the users table.
struct loginOutput {
  std::string UID;
  std::string Name;
  std::string Password;
  std::string Role;
};

std::array<stile::json::Field, 2> fields(loginInput& in) {
  return {{{"name", &in.Name}, {"password", &in.Password}}};
}

std::array<stile::json::Field, 4> fields(loginOutput& out) {
  return {{{"uid", &out.UID}, {"name", &out.Name}, {"password", &out.Password}, {"role", &out.Role}}};
}

// The one shared database handle.
std::unique_ptr<stile::sql::DB> db;

// Byte-for-byte equality whose time does not depend on where two passwords of
// the same length first differ.
bool samePassword(std::string_view stored, std::string_view given) {
  if (stored.size() != given.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < stored.size(); ++i) diff |= static_cast<unsigned char>(stored[i] ^ given[i]);
  return diff == 0;
}

void init() {
  // The driver is registered before this runs, so the open cannot fail.
  db = stile::sql::open("sqlite3", "./database/data.db").db;
}

void login(stile::Context& c) {
  loginInput input;
  if (!c.bindJSON(fields(input))) return;

  auto prepared = db->prepare("SELECT * FROM users WHERE name=?");
  if (prepared.error) throw stile::Panic(prepared.error.text());
  // The statement closes on every way out, also by its destructor.
  auto& stmt = *prepared.stmt;

  loginOutput output;
  // Control characters escaped, so a client cannot forge log lines or drive
  // the operator's terminal.
  stile::print(stile::text::escapeControls(input.Name));
  if (auto err = stmt.queryRow({input.Name}, {&output.Name, &output.Password, &output.UID, &output.Role})) {
    c.json(406, fields(input));
    stile::print(err.text());
    stmt.close();
    return;
  }
  if (samePassword(output.Password, input.Password)) {
    c.json(200, fields(output));
  } else {
    c.json(405, fields(input));
  }
  stmt.close();
}

}  // namespace

int main() {
  stile::http::openStandardDescriptors();
  stile::startMode();
  stile::sqlite::registerDriver();
  init();
  auto r = stile::Engine::makeDefault();
  r->POST("/login", {login});
  r->run("localhost:8080");
  // Serving has failed. Connection threads may still be at work, so the
  // process ends at once, without destroying the engine and db under them.
  std::_Exit(0);
}
