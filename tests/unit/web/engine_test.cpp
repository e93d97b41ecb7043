/*
 * Sends made-up requests through an Engine with one route, POST /login, and checks the answer
 * together with what the engine prints. releaseEngine builds the engine, serve runs one request
 * against a FakeWriter while standard output is captured, and the returned Answer holds all that
 * the assertions need. Startup and listening output is checked in child processes instead, so
 * their mode changes and prints stay out of the test process. The mode is process-wide, so a test
 * sets the one it needs before relying on it.
 */
#include "web/engine.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "http/console.hpp"
#include "unit/web/fakes.hpp"
#include "web/mode.hpp"
#include "web/panic.hpp"

namespace stile {
namespace {

// Counts handler runs within one request; serve resets it, so a test never sees calls left from an
// earlier one.
int loginCalls = 0;

// Named like the service's handler, for the route line.
void login(Context& c) {
  ++loginCalls;
  // 406 differs from the engine's own 404 and 307, so seeing it shows that the handler chose the
  // status.
  c.status(406);  // nothing written: the engine sends the bare status
}

struct Answer {
  int status;
  std::string location;
  std::string contentType;
  std::string body;
  // True only for exactly one call, so a handler run twice counts as not routed.
  bool routed;
  std::string out;  // standard output during the request
};

Answer serve(Engine& e, http::Request r) {
  test::FakeWriter w;
  loginCalls = 0;
  // Capturing starts just before the request, which keeps output from building the engine out of
  // the answer.
  test::Capture out(1);
  e.serveHTTP(w, r);
  // The header values are copied into strings because the writer is gone once serve returns.
  // out.text() also puts standard output back before it reads the captured text.
  return {w.status, std::string(w.headers.get("Location")), std::string(w.headers.get("Content-Type")),
          w.body, loginCalls == 1, out.text()};
}

std::unique_ptr<Engine> releaseEngine() {
  // The mode is set before the engine is made, since in debug mode both creating it and adding a
  // route print lines.
  setMode(Mode::release);
  auto e = Engine::makeDefault();
  e->POST("/login", {login});
  return e;
}

TEST(WebRouting, RouteFallbackOrRedirect) {
  // A redirect needs the same method and a path that matches after dropping one trailing slash:
  // POST /login/ goes to /login, while GET /login/ and POST /login// get 404. Matching is
  // case-sensitive for method and path, and doubled slashes or dot segments are not cleaned up
  // first.
  enum Outcome { route, notFound, redirect };
  struct Case {
    std::string_view method, path;
    Outcome outcome;
  } cases[] = {
      {"POST", "/login", route},
      {"POST", "/login/", redirect},
      {"POST", "/Login", notFound},
      {"post", "/login", notFound},
      {"GET", "/login", notFound},
      {"PUT", "/login", notFound},
      {"OPTIONS", "/login", notFound},
      {"HEAD", "/login", notFound},
      {"GET", "/login/", notFound},
      {"POST", "/", notFound},
      {"POST", "//login", notFound},
      {"POST", "/login//", notFound},
      {"POST", "/./login", notFound},
      {"POST", "/login/x", notFound},
      {"POST", "/logi", notFound},
      {"POST", "/loginx", notFound},
      {"PRI", "*", notFound},
  };
  auto e = releaseEngine();
  for (const auto& c : cases) {
    std::string label = std::string(c.method) + " " + std::string(c.path);
    Answer a = serve(*e, test::makeRequest(c.method, c.path));
    switch (c.outcome) {
      case route:
        EXPECT_TRUE(a.routed) << label;
        EXPECT_EQ(a.status, 406) << label;
        EXPECT_EQ(a.body, "") << label;
        EXPECT_EQ(a.contentType, "") << label;
        EXPECT_NE(a.out.find("| 406 |"), std::string::npos) << label << a.out;
        break;
      case notFound:
        EXPECT_FALSE(a.routed) << label;
        EXPECT_EQ(a.status, 404) << label;
        EXPECT_EQ(a.contentType, "text/plain") << label;
        EXPECT_EQ(a.body, "404 page not found") << label;
        EXPECT_NE(a.out.find("| 404 |"), std::string::npos) << label << a.out;
        break;
      case redirect:
        EXPECT_FALSE(a.routed) << label;
        EXPECT_EQ(a.status, 307) << label;
        EXPECT_EQ(a.location, "/login") << label;
        EXPECT_EQ(a.contentType, "") << label;
        EXPECT_EQ(a.body, "") << label;
        EXPECT_EQ(a.out, "") << label;  // no log line, no debug line in release
        break;
    }
    // Routed and unmatched requests both leave exactly one log line, starting with the tag at
    // position 0; a redirect leaves none in release mode.
    if (c.outcome != redirect) {
      EXPECT_EQ(a.out.rfind("[STILE] ", 0), 0u) << label;
      EXPECT_EQ(std::count(a.out.begin(), a.out.end(), '\n'), 1) << label;
    }
  }
}

TEST(WebRouting, RedirectLeavesTheBodyUnread) {
  auto e = releaseEngine();
  auto r = test::makeRequest("POST", "/login/");
  test::FakeBody body({"{}"});
  r.body = &body;
  Answer a = serve(*e, r);
  EXPECT_EQ(a.status, 307);
  // The redirect is decided from method and path alone, so the body's next() must not be called
  // even once.
  EXPECT_EQ(body.calls, 0);
}

TEST(WebRouting, RedirectLineInDebugMode) {
  struct Case {
    const char* prefix;
    std::string_view rawQuery;
    std::string_view line, location;
  } cases[] = {
      {nullptr, "", "[STILE-debug] redirecting request 307: /login --> /login\n", "/login"},
      {nullptr, "a=1", "[STILE-debug] redirecting request 307: /login --> /login?a=1\n", "/login?a=1"},
      {"/api", "", "[STILE-debug] redirecting request 307: /api//login --> /api//login\n", "/api/login"},
      {"api", "", "[STILE-debug] redirecting request 307: /login --> /login\n", "/login"},
      {nullptr, "a=\xc2\x85\xc3\xa9\n", "[STILE-debug] redirecting request 307: /login --> /login?a=\\u0085\xc3\xa9\\n\n",
       "/login?a=%c2%85%c3%a9\n"},
  };
  auto e = releaseEngine();
  // The switch comes after building, which shows that the mode is looked up during the request and
  // not stored in the engine.
  setMode(Mode::debug);
  for (const auto& c : cases) {
    auto r = test::makeRequest("POST", "/login/");
    if (c.prefix) r.headers.add({"X-Forwarded-Prefix", c.prefix});
    r.hasQuery = !c.rawQuery.empty();
    r.rawQuery = c.rawQuery;
    Answer a = serve(*e, r);
    EXPECT_EQ(a.out, c.line);
    EXPECT_EQ(a.location, c.location);
  }
}

TEST(WebEngine, StartupLinesInDebugMode) {
  auto run = test::runInChild([] {
    setMode(Mode::debug);
    auto e = Engine::makeDefault();
    e->POST("/login", {login});
  });
  // The count of 3 handlers is the route's own login plus the Logger and Recovery that makeDefault
  // attaches.
  EXPECT_EQ(run.out,
            "[STILE-debug] [WARNING] Creating an Engine instance with the Logger and Recovery middleware already "
            "attached.\n"
            "\n"
            "[STILE-debug] [WARNING] Running in \"debug\" mode. Switch to \"release\" mode in production.\n"
            " - using env:\texport STILE_MODE=release\n"
            " - using code:\tstile::setMode(stile::Mode::release)\n"
            "\n"
            "[STILE-debug] POST   /login                    --> login (3 handlers)\n");
  EXPECT_EQ(run.err, "");
}

TEST(WebEngine, NothingAtStartupInRelease) {
  for (Mode m : {Mode::release, Mode::test}) {
    auto run = test::runInChild([m] {
      setMode(m);
      auto e = Engine::makeDefault();
      e->POST("/login", {login});
    });
    EXPECT_EQ(run.out + run.err, "");
  }
}

// A port that is taken while the returned socket stays open.
int takenPort(int& fd) {
  // The address keeps port 0 from its zero initialization, so the kernel picks a free port and
  // getsockname reads it back.
  fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // Listening keeps the port taken even for a second socket that sets SO_REUSEADDR.
  listen(fd, 1);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

TEST(WebEngine, FailedServeIsReportedInDebugOnly) {
  int fd;
  // takenPort fills fd through its reference parameter, and the descriptor must stay open until
  // both modes have run, or run() could bind the port and not return.
  std::string addr = "127.0.0.1:" + std::to_string(takenPort(fd));
  for (Mode m : {Mode::debug, Mode::release}) {
    auto run = test::runInChild([&] {
      setMode(m);
      auto e = Engine::makeDefault();
      std::string err = e->run(addr);
      http::writeOut("returned: " + err + "\n");
    });
    auto returned = run.out.find("returned: ");
    ASSERT_NE(returned, std::string::npos) << run.out;
    // Skipping the 10 characters of "returned: " leaves the error with its final newline, so it
    // can be compared directly with the whole line on standard error.
    std::string err = run.out.substr(returned + 10);
    ASSERT_FALSE(err.empty());
    if (m == Mode::debug) {
      EXPECT_NE(run.out.find("[STILE-debug] Listening and serving HTTP on " + addr + "\n"), std::string::npos);
      EXPECT_EQ(run.err, "[STILE-debug] [ERROR] " + err);
    } else {
      EXPECT_EQ(run.out, "returned: " + err);
      EXPECT_EQ(run.err, "");
    }
  }
  close(fd);
}

}  // namespace
}  // namespace stile
