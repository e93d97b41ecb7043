#include "web/mode.hpp"

#include <cstdlib>
#include <string>

#include "http/console.hpp"
#include "web/panic.hpp"

namespace stile {
namespace {

// Written only while starting, before any other thread exists.
Mode current = Mode::debug;

// An unhandled Panic: one write of the message and the call trace to standard
// error, then the process ends at once with status 2.
[[noreturn]] void dieOfPanic(const Panic& p) {
  std::string report = "panic: ";
  report += p.text();
  report += "\n\n";
  report += p.trace();
  http::writeErr(report);
  std::_Exit(2);
}

}  // namespace

void startMode() {
  const char* value = std::getenv(std::string(modeVariable).c_str());
  std::string_view v = value ? value : "";
  if (v.empty() || v == "debug") {
    current = Mode::debug;
  } else if (v == "release") {
    current = Mode::release;
  } else if (v == "test") {
    current = Mode::test;
  } else {
    // Nothing catches this one: the process reports it and ends.
    dieOfPanic(Panic("stile: mode unknown: " + std::string(v) + " (available mode: debug release test)"));
  }
}

void setMode(Mode m) { current = m; }

Mode mode() { return current; }

void debugPrint(std::string_view text) {
  if (!debugMode()) return;
  std::string line;
  line.reserve(debugPrefix.size() + text.size() + 1);
  line.append(debugPrefix).append(text);
  if (text.empty() || text.back() != '\n') line.push_back('\n');
  http::writeOut(line);
}

}  // namespace stile
