/*
 * Covers the path from a thrown exception to a logged report and a 500 answer. appendRequestDump
 * renders the request, recoveryReport joins time, dump, message and trace, and the Recovery
 * handler does the catching and writing. The first two are tested on plain strings; Recovery is
 * run in a real Context chain with standard error captured. Raise throws behind it, and Seen looks
 * on from in front.
 */
#include "web/recovery.hpp"

#include <gtest/gtest.h>


#include "unit/web/fakes.hpp"
#include "web/logger.hpp"
#include "web/panic.hpp"

namespace stile {
namespace {

TEST(WebDump, SortedWithCredentialsMasked) {
  auto r = test::makeRequest("POST", "/login");
  r.target = "/log%69n?a=1";
  r.host = "localhost:8080";
  r.transferEncoding = {"gzip", "chunked"};
  r.headers.add({"User-Agent", "t/1"});
  r.headers.add({"Authorization", "Basic c2VjcmV0"});
  r.headers.add({"Accept", "b"});
  r.headers.add({"Cookie", "session=1"});
  r.headers.add({"Transfer-Encoding", "gzip, chunked"});
  r.headers.add({"Trailer", "X"});
  r.headers.add({"Proxy-Authorization", "Basic eA=="});
  r.headers.add({"Accept", "a"});
  r.headers.add({"X-Authorization", "shown"});
  std::string out;
  appendRequestDump(r, out);
  // The first line uses the raw target, not the path. Names are sorted but equal names keep their
  // arrival order, so Accept gives b before a. Masking goes by the full name, which is why
  // X-Authorization stays readable. Transfer-Encoding is built from the request's own list, and
  // the header of that name and Trailer are left out.
  EXPECT_EQ(out,
            "POST /log%69n?a=1 HTTP/1.1\r\n"
            "Host: localhost:8080\r\n"
            "Transfer-Encoding: gzip,chunked\r\n"
            "Accept: b\r\n"
            "Accept: a\r\n"
            "Authorization: *\r\n"
            "Cookie: *\r\n"
            "Proxy-Authorization: *\r\n"
            "User-Agent: t/1\r\n"
            "X-Authorization: shown\r\n"
            "\r\n");
}

TEST(WebDump, ControlsEscaped) {
  auto r = test::makeRequest("POST", "/login");
  r.target = "/login?a=\xc2\x85\xc3\xa9";
  r.host = "h\xc2\x9b";
  r.transferEncoding = {"x\xc2\x85", "chunked"};
  r.headers.add({"User-Agent", "t\xc2\x85\x1b[1A\t1"});
  r.headers.add({"Authorization", "\xc2\x85"});
  std::string out;
  appendRequestDump(r, out);
  // Tab, escape and C1 controls become visible text, while the \r\n line ends of the dump itself
  // stay real. The masked value never shows its bytes, escaped or not.
  EXPECT_EQ(out,
            "POST /login?a=\\u0085\xc3\xa9 HTTP/1.1\r\n"
            "Host: h\\u009b\r\n"
            "Transfer-Encoding: x\\u0085,chunked\r\n"
            "Authorization: *\r\n"
            "User-Agent: t\\u0085\\x1b[1A\\t1\r\n"
            "\r\n");
}

TEST(WebDump, HostLine) {
  struct Case {
    std::string_view target, host;
    int minor;
    std::string_view dump;
  } cases[] = {
      {"/login", "h", 1, "POST /login HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"/login", "", 0, "POST /login HTTP/1.0\r\n\r\n"},
      {"http://h/login", "h", 1, "POST http://h/login HTTP/1.1\r\n\r\n"},
      {"https://h/login", "h", 1, "POST https://h/login HTTP/1.1\r\n\r\n"},
      {"HTTP://h/login", "h", 1, "POST HTTP://h/login HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"ftp://h/login", "h", 1, "POST ftp://h/login HTTP/1.1\r\nHost: h\r\n\r\n"},
  };
  for (const auto& c : cases) {
    auto r = test::makeRequest("POST", "/login");
    r.target = c.target;
    r.host = c.host;
    r.minor = c.minor;
    std::string out;
    appendRequestDump(r, out);
    EXPECT_EQ(out, c.dump) << c.target;
  }
}

TEST(WebReport, Forms) {
  // Only debug mode includes the request dump; its blank line is followed by one more newline
  // before the message. The closing sequence resets the terminal color in every mode.
  EXPECT_EQ(recoveryReport(Mode::debug, "T", "D\r\n\r\n", "boom", "f:1 (0x1)\n"),
            "[Recovery] T panic recovered:\nD\r\n\r\n\nboom\nf:1 (0x1)\n\x1b[0m");
  for (Mode m : {Mode::release, Mode::test}) {
    EXPECT_EQ(recoveryReport(m, "T", "D\r\n\r\n", "boom", "f:1 (0x1)\n"),
              "[Recovery] T panic recovered:\nboom\nf:1 (0x1)\n\x1b[0m");
  }
}

struct Raise : Handler {
  bool panic = true;
  void handle(Context&) override {
    // The expected trace in ReportsAndAnswers500 quotes this source line word for word, so
    // changing it means changing that text too.
    if (panic) throw Panic("no such table: users");
    throw std::runtime_error("plain");
  }
  std::string_view name() const override { return "raise"; }
};

struct Seen : Handler {
  int status = 0;
  bool aborted = false;
  void handle(Context& c) override {
    // Calling next() first means the two fields record the state left after the rest of the chain
    // has finished.
    c.next();
    status = c.statusCode();
    aborted = c.aborted();
  }
  std::string_view name() const override { return "seen"; }
};

TEST(WebRecovery, ReportsAndAnswers500) {
  for (Mode m : {Mode::debug, Mode::release}) {
    setMode(m);
    Seen seen;
    Recovery recovery;
    Raise raise;
    // Recovery can only catch what runs inside its own next(), so it has to stand before raise;
    // seen stands outside to observe the result.
    Handler* chain[] = {&seen, &recovery, &raise};
    test::FakeWriter w;
    auto r = test::makeRequest("POST", "/login");
    r.headers.add({"Authorization", "Bearer x"});
    test::Capture err(2);
    Context c(w, r, chain);
    c.next();
    std::string text = err.text();
    EXPECT_EQ(w.status, 500);
    EXPECT_EQ(w.body, "");
    EXPECT_EQ(seen.status, 500);
    // The chain must be marked aborted as well as answered, so outer handlers can tell that it was
    // cut short.
    EXPECT_TRUE(seen.aborted);
    // The host is the one makeRequest fills in, and the Bearer value must appear only as a star.
    std::string dump = m == Mode::debug ? "POST /login HTTP/1.1\r\nHost: example\r\nAuthorization: *\r\n\r\n\n" : "";
    // Times, line number and addresses differ between runs, so the text is matched against a
    // pattern and not compared exactly.
    std::string form = "\n\n\x1b[31m####/##/## ##:##:## [Recovery] ####/##/## - ##:##:## panic recovered:\n" + dump +
                       "no such table: users\n/*recovery_test.cpp:## (0x*)\n"
                       "\thandle: if (panic) throw Panic(\"no such table: users\");\n*\x1b[0m\n";
    EXPECT_TRUE(test::like(text, form)) << text;
  }
}

TEST(WebRecovery, OtherExceptionsHaveNoTrace) {
  setMode(Mode::release);
  Recovery recovery;
  Raise raise;
  // This selects the std::runtime_error, which carries no trace: the color reset follows directly
  // after the message.
  raise.panic = false;
  Handler* chain[] = {&recovery, &raise};
  test::FakeWriter w;
  auto r = test::makeRequest("POST", "/login");
  test::Capture err(2);
  Context c(w, r, chain);
  c.next();
  std::string text = err.text();
  EXPECT_EQ(w.status, 500);
  EXPECT_TRUE(test::like(text, "\n\n\x1b[31m####/##/## ##:##:## [Recovery] ####/##/## - ##:##:## panic recovered:\n"
                               "plain\n\x1b[0m\n"))
      << text;
}

TEST(WebRecovery, PassesQuietlyWithoutException) {
  Recovery recovery;
  Handler* chain[] = {&recovery};
  test::FakeWriter w;
  auto r = test::makeRequest("POST", "/login");
  test::Capture err(2);
  Context c(w, r, chain);
  c.next();
  EXPECT_EQ(err.text(), "");
  // Status 0 means that no header was sent: without an exception Recovery leaves the answer to
  // others.
  EXPECT_EQ(w.status, 0);
}

}  // namespace
}  // namespace stile
