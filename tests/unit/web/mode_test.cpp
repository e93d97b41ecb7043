/*
 * Checks how startMode turns the STILE_MODE environment variable into a mode, and that debugPrint
 * speaks only in debug mode. Each case runs in a forked child, because the variable and the mode
 * belong to the whole process and an unknown value ends it. Results come back as the child's exit
 * code and captured output.
 */
#include "web/mode.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "unit/web/fakes.hpp"

namespace stile {
namespace {

TEST(WebMode, AcceptedValues) {
  struct Case {
    const char* value;  // nullptr: unset
    Mode mode;
  } cases[] = {
      {nullptr, Mode::debug}, {"", Mode::debug}, {"debug", Mode::debug},
      {"release", Mode::release}, {"test", Mode::test},
  };
  for (const auto& c : cases) {
    auto run = test::runInChild([&] {
      if (c.value) {
        setenv("STILE_MODE", c.value, 1);
      } else {
        unsetenv("STILE_MODE");
      }
      // Starting from test makes the unset and empty rows prove that startMode really assigns
      // debug.
      setMode(Mode::test);
      startMode();
      // Adding 10 keeps a reported mode apart from 0, the code of a child whose function returned,
      // and 2, the code of a panic.
      std::_Exit(static_cast<int>(mode()) + 10);
    });
    EXPECT_EQ(run.exitCode, static_cast<int>(c.mode) + 10) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(run.out + run.err, "");
  }
}

TEST(WebMode, UnknownValueEndsTheProcess) {
  for (const char* value : {"Debug", "RELEASE", " debug", "production", "debug\n"}) {
    auto run = test::runInChild([&] {
      setenv("STILE_MODE", value, 1);
      startMode();
    });
    EXPECT_EQ(run.exitCode, 2) << value;
    EXPECT_EQ(run.out, "");
    std::string head = std::string("panic: stile: mode unknown: ") + value +
                       " (available mode: debug release test)\n\n";
    EXPECT_EQ(run.err.substr(0, head.size()), head);
    // The trace follows, starting in startMode's own source.
    EXPECT_NE(run.err.find("mode.cpp:", head.size()), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("\tstartMode: "), std::string::npos) << run.err;
  }
}

TEST(WebMode, DebugPrintOnlyInDebugMode) {
  auto run = test::runInChild([] {
    setMode(Mode::debug);
    debugPrint("one");
    debugPrint("two\n");
    setMode(Mode::release);
    debugPrint("three");
  });
  EXPECT_EQ(run.out, "[STILE-debug] one\n[STILE-debug] two\n");
}

}  // namespace
}  // namespace stile
