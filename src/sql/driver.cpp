/*
 * Keeps one process-wide table of drivers by name, guarded by a mutex. registerDriver takes
 * ownership of a driver, and findDriver lends a raw pointer to it, so registration must come
 * before lookup.
 */
#include "sql/driver.hpp"

#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

namespace stile::sql {
namespace {

struct Registry {
  std::mutex mu;
  // std::less<> lets find compare a string_view without building a string.
  std::map<std::string, std::unique_ptr<driver::Driver>, std::less<>> drivers;
};

// Never destroyed: handles that outlive static destruction keep their driver.
Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

}  // namespace

Error registerDriver(std::string_view name, std::unique_ptr<driver::Driver> driver) {
  if (!driver) return Error("sql: Register driver is nil");
  auto& r = registry();
  std::lock_guard lock(r.mu);
  if (r.drivers.find(name) != r.drivers.end()) {
    return Error(fmt::format("sql: Register called twice for driver {}", name));
  }
  r.drivers.emplace(std::string(name), std::move(driver));
  return {};
}

driver::Driver* findDriver(std::string_view name) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.drivers.find(name);
  // No entry is ever removed, so the pointer stays valid after the lock is released.
  return it == r.drivers.end() ? nullptr : it->second.get();
}

}  // namespace stile::sql
