// Routing over the wire: the one route, the 404 answer for everything else,
// and the trailing-slash redirect with its Location and debug line.

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/service.hpp"

namespace stile::test {
namespace {

constexpr std::string_view badRequest = "HTTP/1.1 400 Bad Request\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n";

// The location must be given as it appears on the wire, already cleaned and escaped.
std::string redirectTo(std::string_view location) {
  return "HTTP/1.1 307 Temporary Redirect\r\nLocation: " + std::string(location) +
         "\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n";
}

// Builds the uncoloured line with markers for time and latency. The method is filled to seven
// characters, and the two blanks after it are those that stand on either side of the colour reset,
// which is empty here.
std::string logLine(int status, std::string_view method, std::string_view quotedPath) {
  std::string m(method);
  if (m.size() < 7) m.resize(7, ' ');
  return "[STILE] <time> | " + std::to_string(status) + " | <latency> |       127.0.0.1 | " + m + "  " +
         std::string(quotedPath) + "\n";
}

// Runs a service and checks both sides of a request: the answer on the connection and the log line
// on standard output. A test calls start() once, then pairs each send() with one output(), because
// the fixture counts the log lines and the bytes already looked at.
class Chain : public ::testing::Test {
 protected:
  void SetUp() override { isolateNetwork(); }

  void start(std::optional<std::string> mode) {
    svc.emplace(dir, ServiceOptions{.mode = mode});
    ASSERT_TRUE(svc->waitReady());
    // Whatever was printed before the service was ready is skipped, so the first output() starts
    // at the first request.
    seen_ = svc->out().size();
  }

  // Sends one request on a connection of its own; returns the answer.
  std::string send(std::string_view method, std::string_view target, std::string_view headers = "") {
    Connection c;
    // Extra headers must each end with "\r\n", since the final "\r\n" here closes the header
    // block.
    c.send(std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: localhost:8080\r\n" +
           std::string(headers) + "\r\n");
    // The answer to HEAD announces a length but carries no body, so the reader has to be told not
    // to expect one.
    return normalizeDate(c.readResponse(method == "HEAD"));
  }

  // What standard output gained since the last call, once it holds one more
  // log line; normalised.
  std::string output() {
    // The count is a total since the start, so a request that writes no log line must not be
    // followed by this call.
    EXPECT_TRUE(svc->waitLogLines(++lines_)) << svc->out();
    std::string out = svc->out();
    // The cut is made on the raw text, since seen_ counts raw bytes and normalising can change the
    // length.
    std::string part = out.substr(seen_);
    seen_ = out.size();
    return normalizeLog(part);
  }

  // Declared before the service, so it is destroyed after it and the directory outlives the
  // process using it.
  Workdir dir;
  std::optional<Service> svc;

 private:
  std::size_t lines_ = 0;
  std::size_t seen_ = 0;
};

// The answer also decides the expected status in the log, so it must be one of the two constants
// above.
struct RouteCase {
  std::string_view method, target;
  std::string_view answer;
  std::string_view logged;  // the quoted path in the log line
};

TEST_F(Chain, RouteOr404) {
  // Release mode keeps debug lines out of standard output, which leaves exactly one log line to
  // compare per request.
  start("release");
  // Without a body the route answers 400 before any lookup: no database needed.
  const RouteCase cases[] = {
      {"POST", "/login", badRequest, "\"/login\""},
      {"POST", "/login?x=1", badRequest, "\"/login?x=1\""},
      {"POST", "/%6Cogin", badRequest, "\"/login\""},
      {"POST", "/Login", notFound, "\"/Login\""},
      {"post", "/login", notFound, "\"/login\""},
      {"GET", "/login", notFound, "\"/login\""},
      {"PUT", "/login", notFound, "\"/login\""},
      {"OPTIONS", "/login", notFound, "\"/login\""},
      {"GET", "/login/", notFound, "\"/login/\""},
      {"POST", "/", notFound, "\"/\""},
      {"POST", "//login", notFound, "\"//login\""},
      {"POST", "/login//", notFound, "\"/login//\""},
      {"POST", "/./login", notFound, "\"/./login\""},
      {"POST", "/login/x", notFound, "\"/login/x\""},
      {"DELETE", "/anything?q", notFound, "\"/anything?q\""},
  };
  // The path is decoded before it is matched and logged, so "/%6Cogin" reaches the route as
  // "/login". Letter case, doubled slashes and dot segments are not evened out, and "/login/"
  // gives 404 for GET because the route is bound to POST.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
    EXPECT_EQ(send(c.method, c.target), c.answer);
    EXPECT_EQ(output(), logLine(c.answer == notFound ? 404 : 400, c.method, c.logged));
  }
}

TEST_F(Chain, HeadGets404WithoutBody) {
  start("release");
  // The headers equal those of a GET, with the length still 18, but nothing may follow the empty
  // line.
  EXPECT_EQ(send("HEAD", "/login"),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nDate: <date>\r\nContent-Length: 18\r\n\r\n");
  EXPECT_EQ(output(), logLine(404, "HEAD", "\"/login\""));
}

// The location is cleaned and escaped while the debug line shows the raw paths, so the two differ
// for some cases.
struct RedirectCase {
  std::string_view target, headers, location;
  std::string_view debugLine;  // after the debug prefix
};

TEST_F(Chain, TrailingSlashRedirect) {
  const RedirectCase cases[] = {
      {"/login/", "", "/login", "redirecting request 307: /login --> /login"},
      {"/login/?a=1", "", "/login?a=1", "redirecting request 307: /login --> /login?a=1"},
      {"/login/?", "", "/login?", "redirecting request 307: /login --> /login?"},
      {"/login%2F", "", "/login", "redirecting request 307: /login --> /login"},
      {"/login/?q=\xc3\xa9", "", "/login?q=%c3%a9", "redirecting request 307: /login --> /login?q=\xc3\xa9"},
      {"/login/?q=\xc2\x85x", "", "/login?q=%c2%85x", "redirecting request 307: /login --> /login?q=\\u0085x"},
      {"/login/", "X-Forwarded-Prefix: /api\r\n", "/api/login",
       "redirecting request 307: /api//login --> /api//login"},
      {"/login/?k=v", "X-Forwarded-Prefix: /a/../b//c/\r\n", "/b/c/login?k=v",
       "redirecting request 307: /b/c//login --> /b/c//login?k=v"},
      {"/login/", "X-Forwarded-Prefix: /\r\n", "/login", "redirecting request 307: ///login --> ///login"},
      {"/login/", "X-Forwarded-Prefix: .\r\n", "/login", "redirecting request 307: /login --> /login"},
      {"/login/", "X-Forwarded-Prefix: api\r\n", "/login", "redirecting request 307: /login --> /login"},
      {"http://localhost:8080/login/?z", "", "http://localhost:8080/login?z",
       "redirecting request 307: /login --> http://localhost:8080/login?z"},
  };
  for (bool debug : {false, true}) {
    SCOPED_TRACE(debug ? "debug" : "release");
    Workdir d;
    Service s(d, {.mode = debug ? std::nullopt : std::optional<std::string>("release")});
    ASSERT_TRUE(s.waitReady());
    std::string expectedOut = debug ? std::string(debugStartup) : "";
    for (const auto& c : cases) {
      SCOPED_TRACE(c.target);
      Connection conn;
      // A body is sent but never read.
      conn.send("POST " + std::string(c.target) + " HTTP/1.1\r\nHost: localhost:8080\r\n" +
                std::string(c.headers) + "Content-Length: 2\r\n\r\n{}");
      EXPECT_EQ(normalizeDate(conn.readResponse()), redirectTo(c.location));
      if (debug) expectedOut += "[STILE-debug] " + std::string(c.debugLine) + "\n";
    }
    // Redirects write no log line; the 404 after them shows the output is
    // complete.
    Connection last;
    last.send("GET /end HTTP/1.1\r\nHost: localhost:8080\r\n\r\n");
    EXPECT_EQ(normalizeDate(last.readResponse()), notFound);
    ASSERT_TRUE(s.waitLogLines(1));
    EXPECT_EQ(normalizeLog(s.out()), expectedOut + logLine(404, "GET", "\"/end\""));
    EXPECT_EQ(s.err(), "");
  }
}

}  // namespace
}  // namespace stile::test
