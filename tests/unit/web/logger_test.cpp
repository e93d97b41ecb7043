/*
 * Covers the request log from its parts to the finished middleware: appendLogLine formats a
 * LogEntry, logTime writes the time, Logger times the rest of a chain and prints one line, and
 * colourWanted decides on colour. The formatting tests compare exact text built from a fixed
 * entry. The Logger test has a real clock, so it checks only the line's shape and column width.
 */
#include "web/logger.hpp"

#include <gtest/gtest.h>
#include <pty.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "unit/web/fakes.hpp"

namespace stile {
namespace {

using namespace std::chrono_literals;

// The common starting point; tests change single fields of their own copy, and the other columns
// stay as in the plain line.
LogEntry entry() {
  LogEntry e;
  e.time = "2026/12/21 - 14:25:35";
  e.status = 200;
  e.latency = 1500ns;
  e.clientIP = "127.0.0.1";
  e.method = "POST";
  e.path = "/login";
  return e;
}

TEST(WebLogLine, Plain) {
  std::string out;
  appendLogLine(entry(), false, out);
  EXPECT_EQ(out, "[STILE] 2026/12/21 - 14:25:35 | 200 |         1.5\u00b5s |       127.0.0.1 | POST     \"/login\"\n");
}

// Statuses outside 200 to 499, here 100, 500 and 600, share one colour. Method names are matched
// by case, so "get" gets the plain reset code, just like PROPFIND.
TEST(WebLogLine, Coloured) {
  struct Case {
    int status;
    std::string_view method, statusColour, methodColour;
  } cases[] = {
      {200, "POST", "\x1b[97;42m", "\x1b[97;46m"},    {307, "GET", "\x1b[90;47m", "\x1b[97;44m"},
      {404, "PUT", "\x1b[90;43m", "\x1b[90;43m"},     {406, "DELETE", "\x1b[90;43m", "\x1b[97;41m"},
      {500, "PATCH", "\x1b[97;41m", "\x1b[97;42m"},   {100, "HEAD", "\x1b[97;41m", "\x1b[97;45m"},
      {600, "OPTIONS", "\x1b[97;41m", "\x1b[90;47m"}, {200, "PROPFIND", "\x1b[97;42m", "\x1b[0m"},
      {200, "get", "\x1b[97;42m", "\x1b[0m"},
  };
  for (const auto& c : cases) {
    LogEntry e = entry();
    e.status = c.status;
    e.method = c.method;
    std::string out;
    appendLogLine(e, true, out);
    std::string method(c.method);
    // Only pads: without the check, resize would cut PROPFIND to seven letters, while the log line
    // keeps it whole.
    if (method.size() < 7) method.resize(7, ' ');
    std::string want = "[STILE] 2026/12/21 - 14:25:35 |" + std::string(c.statusColour) + " " +
                       std::to_string(c.status) + " \x1b[0m|         1.5\u00b5s |       127.0.0.1 |" +
                       std::string(c.methodColour) + " " + method + " \x1b[0m \"/login\"\n";
    EXPECT_EQ(out, want) << c.method;
  }
}

TEST(WebLogLine, QueryWidthsAndPrivateErrors) {
  LogEntry e = entry();
  e.status = 7;
  e.latency = 90700ms;
  // Twenty characters in a column of 15, so the line grows and the address is not shortened.
  e.clientIP = "2001:db8:1:2:3:4:5:6";
  e.path = "/log\"in";
  e.rawQuery = "x=%41";
  std::vector<RecordedError> errors = {
      {ErrorKind::bindError, "invalid JSON"},
      {ErrorKind::privateError, "write: broken pipe"},
      {ErrorKind::privateError, "second"},
  };
  // Only private errors are printed, and the numbers count just those: "second" is third in the
  // list but becomes #02.
  e.errors = errors;
  std::string out;
  appendLogLine(e, false, out);
  EXPECT_EQ(out,
            "[STILE] 2026/12/21 - 14:25:35 |   7 |         1m30s | 2001:db8:1:2:3:4:5:6 | POST     "
            "\"/log\\\"in?x=%41\"\n"
            "Error #01: write: broken pipe\n"
            "Error #02: second\n");
}

TEST(WebLogLine, TimeForm) {
  // The local time zone is not known yet, so only the shape can be checked here.
  EXPECT_TRUE(test::like(logTime(1766327135), "####/##/## - ##:##:##"));
  setenv("TZ", "UTC", 1);
  // Makes the C library take up the new TZ. The setting lasts for the whole process, later tests
  // included.
  tzset();
  EXPECT_EQ(logTime(0), "1970/01/01 - 00:00:00");
  // 86399 is 24 * 3600 - 1, the last second of the first day.
  EXPECT_EQ(logTime(86399), "1970/01/01 - 23:59:59");
}

TEST(WebLogger, WritesOneLineAfterTheChain) {
  Logger logger(false);
  struct Last : Handler {
    // Sets a status but writes nothing, so the logged 404 must come from the Context and not from
    // a sent header.
    void handle(Context& c) override { c.status(404); }
    std::string_view name() const override { return "last"; }
  } last;
  Handler* chain[] = {&logger, &last};
  test::FakeWriter w;
  auto r = test::makeRequest("GET", "/a b");
  r.rawQuery = "q=1";
  r.remoteAddr = "[::ffff:10.1.2.3]:4";
  test::Capture out(1);
  Context c(w, r, chain);
  c.next();
  std::string text = out.text();
  EXPECT_TRUE(test::like(text, "[STILE] ####/##/## - ##:##:## | 404 | *s |        10.1.2.3 | GET      \"/a b?q=1\"\n"))
      << text;
  // The latency field is 13 characters wide, with a blank on each side.
  auto open = text.find('|', 31), close = text.find('|', open + 1);
  std::string_view field = std::string_view(text).substr(open + 1, close - open - 1);
  EXPECT_EQ(std::count_if(field.begin(), field.end(), [](char ch) { return (ch & 0xc0) != 0x80; }), 15) << text;
}

// Colour needs a terminal on standard output, and only the exact value "dumb" turns it off there;
// an empty or unset TERM does not.
TEST(WebLogger, ColourSwitch) {
  struct Case {
    bool terminal;
    const char* term;  // nullptr: unset
    bool colour;
  } cases[] = {
      {false, nullptr, false}, {false, "xterm", false}, {true, nullptr, true},
      {true, "", true},        {true, "xterm", true},   {true, "dumb", false},
      {true, "Dumb", true},
  };
  for (const auto& c : cases) {
    int master = -1, slave = -1;
    if (c.terminal) {
      ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    }
    auto run = test::runInChild([&] {
      if (c.term) {
        setenv("TERM", c.term, 1);
      } else {
        unsetenv("TERM");
      }
      // runInChild has already pointed descriptor 1 at a temporary file, which serves as the case
      // without a terminal; here the pseudo-terminal replaces it.
      if (c.terminal) dup2(slave, 1);
      // The exit code carries the answer. 10 and 11 can't be mistaken for the 0 of a normal return
      // or the -1 of a signal.
      std::_Exit(Logger::colourWanted() ? 10 : 11);
    });
    EXPECT_EQ(run.exitCode, c.colour ? 10 : 11) << c.terminal << " " << (c.term ? c.term : "(unset)");
    if (c.terminal) {
      close(master);
      close(slave);
    }
  }
}

}  // namespace
}  // namespace stile
