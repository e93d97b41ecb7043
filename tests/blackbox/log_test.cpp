// The request log line on standard output, plain and coloured, and the
// exception report on standard error, with the order of report, log line and
// answer.

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/service.hpp"

namespace stile::test {
namespace {

// Builds the plain form of a line as normalizeLog leaves it, with time and latency as
// placeholders. The caller passes the path already quoted and escaped, so the expected escaping
// stays visible in each test's table.
std::string logLine(std::string_view status, std::string_view method, std::string_view quotedPath) {
  std::string m(method);
  // Pads only, never cuts: "POST" becomes seven columns wide, while the eight letters of
  // "PROPFIND" stay whole and push the path one column right. An unconditional resize would drop
  // its last letter.
  if (m.size() < 7) m.resize(7, ' ');
  return "[STILE] <time> | " + std::string(status) + " | <latency> |       127.0.0.1 | " + m + "  " +
         std::string(quotedPath) + "\n";
}

// Each call uses a connection of its own and returns the answer with its real Date, so callers
// that compare the text run normalizeDate first.
std::string exchange(std::string_view request) {
  Connection c;
  c.send(request);
  return c.readResponse();
}

// GoogleTest builds a new fixture for each test, so dir is not shared between tests; those that
// start several services make a Workdir per service instead.
class Log : public ::testing::Test {
 protected:
  void SetUp() override { isolateNetwork(); }
  Workdir dir;
};

// The quoted field holds the expected path with its surrounding quotes and escapes, exactly as it
// stands in the log.
struct LineCase {
  std::string_view request;
  std::string_view status, method, quoted;
};

TEST_F(Log, ExactLinesWithoutColour) {
  Service svc(dir, {.mode = "release", .term = "xterm"});
  ASSERT_TRUE(svc.waitReady());
  // The path is logged decoded but the query as sent: "/log%69n?x=%41" gives "/login?x=%41", and a
  // bare "?" disappears. Byte 0xFF, not valid UTF-8, becomes \xff, while the valid pair C3 A9
  // passes through unescaped. Forwarding headers leave the logged address at 127.0.0.1.
  const LineCase cases[] = {
      {"POST /login?a=1 HTTP/1.1\r\nHost: x\r\n\r\n", "400", "POST", R"("/login?a=1")"},
      {"POST /login? HTTP/1.1\r\nHost: x\r\n\r\n", "400", "POST", R"("/login")"},
      {"POST /log%69n?x=%41 HTTP/1.1\r\nHost: x\r\n\r\n", "400", "POST", R"("/login?x=%41")"},
      {"GET /a%22b HTTP/1.1\r\nHost: x\r\n\r\n", "404", "GET", R"("/a\"b")"},
      {"GET /a%0Ab HTTP/1.1\r\nHost: x\r\n\r\n", "404", "GET", R"("/a\nb")"},
      {"GET /%FF HTTP/1.1\r\nHost: x\r\n\r\n", "404", "GET", R"("/\xff")"},
      {"GET /%C3%A9 HTTP/1.1\r\nHost: x\r\n\r\n", "404", "GET", "\"/\xc3\xa9\""},
      {"PROPFIND /x HTTP/1.1\r\nHost: x\r\n\r\n", "404", "PROPFIND", R"("/x")"},
      {"GET /x HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 10.9.9.9\r\nX-Real-IP: 10.8.8.8\r\n\r\n", "404", "GET",
       R"("/x")"},
      {"POST /login HTTP/1.0\r\nContent-Length: 3\r\n\r\n{x}", "400", "POST", R"("/login")"},
  };
  std::string expected;
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_NE(exchange(c.request), "");
    // The line may arrive after the answer is read, so the count is awaited before the output is
    // compared.
    ASSERT_TRUE(svc.waitLogLines(++n));
    expected += logLine(c.status, c.method, c.quoted);
    // Compares everything logged so far, so an extra line or a change to an earlier one fails as
    // well.
    EXPECT_EQ(normalizeLog(svc.out()), expected);
  }
  // Searches the raw output, so normalisation cannot hide an escape sequence.
  EXPECT_EQ(svc.out().find('\x1b'), std::string::npos);
}

// An empty term stands for TERM being unset, which differs from any set value.
struct ColourCase {
  const char* label;
  bool terminal;
  std::optional<std::string> term;
  bool coloured;
};

TEST_F(Log, ColouredOnlyOnATerminalThatIsNotDumb) {
  const ColourCase cases[] = {
      {"terminal, TERM unset", true, std::nullopt, true},
      {"terminal, TERM xterm", true, "xterm", true},
      {"terminal, TERM dumb", true, "dumb", false},
      {"file, TERM xterm", false, "xterm", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Workdir d;
    Service svc(d, {.mode = "release", .term = c.term, .terminal = c.terminal});
    ASSERT_TRUE(svc.waitReady());
    exchange("POST /login HTTP/1.1\r\nHost: x\r\n\r\n");
    // Waiting after each request keeps the three lines in the order the requests were sent.
    ASSERT_TRUE(svc.waitLogLines(1));
    exchange("GET /login HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(svc.waitLogLines(2));
    exchange("PROPFIND /login HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(svc.waitLogLines(3));
    std::string want;
    if (c.coloured) {
      // Both statuses share one colour pair, black on yellow; the method's colour varies, and
      // PROPFIND gets only a reset. The padding blanks lie inside the coloured part.
      want =
          "[STILE] <time> |\x1b[90;43m 400 \x1b[0m| <latency> |       127.0.0.1 |\x1b[97;46m POST    \x1b[0m \"/login\"\n"
          "[STILE] <time> |\x1b[90;43m 404 \x1b[0m| <latency> |       127.0.0.1 |\x1b[97;44m GET     \x1b[0m \"/login\"\n"
          "[STILE] <time> |\x1b[90;43m 404 \x1b[0m| <latency> |       127.0.0.1 |\x1b[0m PROPFIND \x1b[0m \"/login\"\n";
    } else {
      want = logLine("400", "POST", "\"/login\"") + logLine("404", "GET", "\"/login\"") +
             logLine("404", "PROPFIND", "\"/login\"");
    }
    EXPECT_EQ(normalizeLog(svc.out()), want);
  }
}

// A login whose statement cannot be prepared: ./database is missing.
constexpr std::string_view failingLogin =
    "POST /login?k=%41 HTTP/1.1\r\n"
    "Host: localhost:8080\r\n"
    "User-Agent: t/1 \xc2\x9b" "2J\r\n"
    "authorization: Bearer secret-token\r\n"
    "X-Multi: 2\r\n"
    "Cookie: session=secret\r\n"
    "Proxy-Authorization: Basic c2VjcmV0\r\n"
    "X-Multi: 1\r\n"
    "Content-Length: 15\r\n"
    "\r\n"
    "{\"name\":\"bob\"}\n";

constexpr std::string_view failingDump =
    "POST /login?k=%41 HTTP/1.1\r\n"
    "Host: localhost:8080\r\n"
    "Authorization: *\r\n"
    "Content-Length: 15\r\n"
    "Cookie: *\r\n"
    "Proxy-Authorization: *\r\n"
    "User-Agent: t/1 \\u009b2J\r\n"
    "X-Multi: 2\r\n"
    "X-Multi: 1\r\n"
    "\r\n";

constexpr std::string_view prepareError = "unable to open database file: no such file or directory";

constexpr std::string_view answer500 = "HTTP/1.1 500 Internal Server Error\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n";

TEST_F(Log, ExceptionReportInEachMode) {
  for (bool debug : {true, false}) {
    SCOPED_TRACE(debug ? "debug" : "release");
    Workdir d;
    Service svc(d, {.mode = debug ? "debug" : "release"});
    ASSERT_TRUE(svc.waitReady());
    EXPECT_EQ(normalizeDate(exchange(failingLogin)), answer500);
    ASSERT_TRUE(svc.waitLogLines(1));
    // Debug mode prints its start-up text ahead of the first request's line.
    EXPECT_EQ(normalizeLog(svc.out()),
              (debug ? std::string(debugStartup) : "") + logLine("500", "POST", "\"/login?k=%41\""));

    std::string err = svc.err();
    std::size_t head = reportHead(err);
    // A zero from reportHead counts as no report head; otherwise it is the offset where the dump
    // or error text begins.
    ASSERT_GT(head, 0u) << err;
    // In debug mode the dump, which already ends in an empty line, is followed by one more newline
    // before the error text; release mode starts with the error text directly.
    std::string body = std::string(debug ? failingDump : "") + (debug ? "\n" : "") + std::string(prepareError) + "\n";
    ASSERT_EQ(err.substr(head, body.size()), body) << err;
    std::string trace = err.substr(head + body.size());
    ASSERT_TRUE(trace.ends_with("\x1b[0m\n")) << err;
    // Innermost first: the handler that raised, with a line of its source
    // (which line the compiler's line table names varies with the build).
    std::string first = trace.substr(0, trace.find('\n', trace.find('\n') + 1) + 1);
    // Here first holds the trace's first two lines: the source location with its address, then the
    // tab-indented function name and source text.
    EXPECT_NE(first.find("src/service/main.cpp:"), std::string::npos) << trace;
    EXPECT_NE(first.find(" (0x"), std::string::npos) << trace;
    EXPECT_NE(first.find("\n\tlogin: "), std::string::npos) << trace;
    // The report is the only thing on standard error.
    EXPECT_EQ(err.find("\n\n\x1b[31m", 1), std::string::npos) << err;
  }
}

// With standard error joined to standard output, the report stands before
// the request's log line, and both are written before the answer arrives.
TEST_F(Log, ReportThenLogLineThenAnswer) {
  // The shell takes the argument after the script as $0, so exec replaces the shell with the
  // service, its standard error already joined to standard output.
  Service svc(dir, {.mode = "release", .args = {"-c", "exec \"$0\" 2>&1", LOGIN_SERVICE_BINARY}, .binary = "/bin/sh"});
  ASSERT_TRUE(svc.waitReady());
  EXPECT_EQ(normalizeDate(exchange(failingLogin)), answer500);
  std::string out = svc.out();  // no wait: all of it came before the answer
  std::size_t head = reportHead(out);
  ASSERT_GT(head, 0u) << out;
  auto reportEnd = out.find("\x1b[0m\n");
  ASSERT_NE(reportEnd, std::string::npos) << out;
  // The reset sequence and its newline take 5 bytes; what follows must be exactly one log line.
  EXPECT_EQ(normalizeLog(out.substr(reportEnd + 5)), logLine("500", "POST", "\"/login?k=%41\""));
}

}  // namespace
}  // namespace stile::test
