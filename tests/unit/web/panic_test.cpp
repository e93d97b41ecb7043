/*
 * Checks that a Panic records where it was thrown, with source text and callers, and that
 * shortFunctionName reduces a full signature to the bare name. raiseHere stores the line of its
 * throw, and the tests compare the trace with it, so its layout and wording are part of the
 * expectations.
 */
#include "web/panic.hpp"

#include <gtest/gtest.h>

#include <string>

namespace stile {
namespace {

int raiseLine = 0;

// Inlining would merge this function into its caller, and the trace must show both as separate
// entries.
[[gnu::noinline]] void raiseHere() {
  // The throw must stay on the very next line, or the recorded number is wrong.
  raiseLine = __LINE__ + 1;
  throw Panic("prepare failed");
}

// An entry spans two lines, location and source, so the cut falls after the second newline; a
// shorter trace is returned whole.
std::string firstEntry(const std::string& trace) {
  auto first = trace.find('\n');
  if (first == std::string::npos) return trace;
  auto second = trace.find('\n', first + 1);
  return trace.substr(0, second == std::string::npos ? std::string::npos : second + 1);
}

TEST(WebPanic, TraceBeginsAtTheRaise) {
  std::string trace;
  try {
    raiseHere();
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "prepare failed");
    trace = p.trace();
  }
  std::string entry = firstEntry(trace);
  std::string head = std::string(__FILE__) + ":" + std::to_string(raiseLine) + " (0x";
  EXPECT_EQ(entry.substr(0, head.size()), head) << trace;
  auto tail = entry.find(")\n");
  ASSERT_NE(tail, std::string::npos) << trace;
  std::string address = entry.substr(head.size(), tail - head.size());
  EXPECT_EQ(address.find_first_not_of("0123456789abcdef"), std::string::npos) << address;
  EXPECT_NE(address.front(), '0');
  EXPECT_EQ(entry.substr(tail + 2), "\traiseHere: throw Panic(\"prepare failed\");\n") << trace;
  // The next entry is the caller, in this test's body.
  EXPECT_NE(trace.find("\tTestBody: raiseHere();\n"), std::string::npos) << trace;
}

TEST(WebPanic, CopiesShareTheTrace) {
  try {
    raiseHere();
  } catch (const Panic& p) {
    Panic copy = p;
    EXPECT_EQ(copy.trace(), p.trace());
    EXPECT_EQ(copy.text(), "prepare failed");
  }
}

TEST(WebShortName, Forms) {
  struct Case {
    std::string_view full, shortName;
  } cases[] = {
      {"(anonymous namespace)::login(stile::Context&)", "login"},
      {"login", "login"},
      {"main", "main"},
      {"stile::Engine::serveHTTP(stile::http::ResponseWriter&, stile::http::Request&)", "serveHTTP"},
      {"stile::Context::next() const", "next"},
      {"void std::__invoke_impl<void, F&>(std::__invoke_other, F&)", "__invoke_impl"},
      {"std::thread::_State_impl<std::thread::_Invoker<std::tuple<F> > >::_M_run()", "_M_run"},
      {"(anonymous namespace)::helper", "helper"},
      {"", "???"},
  };
  for (const auto& c : cases) EXPECT_EQ(shortFunctionName(c.full), c.shortName) << c.full;
}

}  // namespace
}  // namespace stile
