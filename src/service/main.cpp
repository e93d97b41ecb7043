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

// The name as it is printed: control characters escaped, so a client cannot
// forge log lines or drive the operator's terminal; every other byte as is.
// The decoder hands up well-formed UTF-8, so C1 controls are exactly the
// two-byte sequences C2 80 to C2 9F.
std::string printable(std::string_view name) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    auto b = static_cast<unsigned char>(name[i]);
    if (b >= 0x20 && b != 0x7f) {
      if (b == 0xc2 && i + 1 < name.size()) {
        auto next = static_cast<unsigned char>(name[i + 1]);
        if (next >= 0x80 && next <= 0x9f) {
          out += "\\u00";
          out += hex[next >> 4];
          out += hex[next & 0xf];
          ++i;
          continue;
        }
      }
      out += static_cast<char>(b);
      continue;
    }
    switch (b) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        out += "\\x";
        out += hex[b >> 4];
        out += hex[b & 0xf];
    }
  }
  return out;
}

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
  stile::print(printable(input.Name));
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
