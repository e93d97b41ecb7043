/*
 * Exercises Context, which carries one request through a chain of handlers and is also their way
 * to answer it. The chain tests record the order in which handlers run, stop and resume; the
 * others use an empty chain and call the Context directly. Answers land in a FakeWriter, whose
 * status stays 0 until a header is sent, so a test can tell a status that is merely set from one
 * that has gone out. Request bodies come from a FakeBody in chosen pieces.
 */
#include "web/context.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "unit/web/fakes.hpp"

namespace stile {
namespace {

using test::FakeBody;
using test::FakeWriter;
using test::makeRequest;

// A handler made of a function, for building chains in tests.
class Step : public Handler {
 public:
  explicit Step(std::function<void(Context&)> f) : f_(std::move(f)) {}
  void handle(Context& c) override { f_(c); }
  std::string_view name() const override { return "step"; }

 private:
  std::function<void(Context&)> f_;
};

// Owns the steps and lists them as the plain pointers a Context takes. Each Step is allocated on
// its own, so its address holds while both vectors grow. The Chain must outlive the Context that
// uses it.
struct Chain {
  std::vector<std::unique_ptr<Step>> steps;
  std::vector<Handler*> handlers;
  void add(std::function<void(Context&)> f) {
    steps.push_back(std::make_unique<Step>(std::move(f)));
    handlers.push_back(steps.back().get());
  }
};

// The test's own next() enters the first layer, whose next() enters the second, and so on. What
// follows next() in a layer runs as the calls return, which gives the mirrored order.
TEST(WebChain, LayersRunAroundTheRest) {
  std::string trace;
  Chain chain;
  chain.add([&](Context& c) { trace += "a<"; c.next(); trace += ">a"; });
  chain.add([&](Context& c) { trace += "b<"; c.next(); trace += ">b"; });
  chain.add([&](Context&) { trace += "h"; });
  FakeWriter w;
  auto r = makeRequest("POST", "/login");
  Context c(w, r, chain.handlers);
  c.next();
  EXPECT_EQ(trace, "a<b<h>b>a");
}

// Neither step calls next(), yet one call from the test runs both, so next() must go on through
// the remaining handlers and not start just one.
TEST(WebChain, HandlersWithoutContinueStillRunInTurn) {
  std::string trace;
  Chain chain;
  chain.add([&](Context&) { trace += "1"; });
  chain.add([&](Context&) { trace += "2"; });
  FakeWriter w;
  auto r = makeRequest("POST", "/login");
  Context c(w, r, chain.handlers);
  c.next();
  EXPECT_EQ(trace, "12");
}

TEST(WebChain, AbortStopsLaterHandlersButWaitingLayersFinish) {
  std::string trace;
  Chain chain;
  chain.add([&](Context& c) { trace += "a<"; c.next(); trace += ">a"; });
  // abort() does not leave the running handler, so the "!" is still added; it only keeps the third
  // step from starting.
  chain.add([&](Context& c) { trace += "b"; c.abort(); trace += "!"; });
  chain.add([&](Context&) { trace += "never"; });
  FakeWriter w;
  auto r = makeRequest("POST", "/login");
  Context c(w, r, chain.handlers);
  c.next();
  EXPECT_EQ(trace, "a<b!>a");
  EXPECT_TRUE(c.aborted());
  EXPECT_FALSE(c.hasWritten());
}

TEST(WebChain, AbortWithStatusSendsTheHeaderAtOnce) {
  Chain chain;
  int seenStatus = 0;
  chain.add([&](Context& c) { c.next(); seenStatus = c.statusCode(); });
  // No body is ever written, so the 400 found in the writer shows that the header did not wait for
  // one.
  chain.add([&](Context& c) { c.abortWithStatus(400); });
  chain.add([&](Context&) { ADD_FAILURE() << "ran after abort"; });
  FakeWriter w;
  auto r = makeRequest("POST", "/login");
  Context c(w, r, chain.handlers);
  c.next();
  EXPECT_EQ(seenStatus, 400);
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(c.written(), 0);
  EXPECT_EQ(w.body, "");
}

TEST(WebStatus, RulesBeforeAndAfterTheHeader) {
  FakeWriter w;
  auto r = makeRequest("POST", "/login");
  Context c(w, r, {});
  EXPECT_EQ(c.statusCode(), 200);
  // -1 means that no header has gone out; from then on the value counts body bytes, starting at 0.
  EXPECT_EQ(c.written(), -1);
  // Codes of zero and below are ignored, and the default 200 stays.
  c.status(0);
  c.status(-3);
  EXPECT_EQ(c.statusCode(), 200);
  c.status(406);
  EXPECT_EQ(c.statusCode(), 406);
  // A false result means success. The first write also sends the header, with the 406 set before
  // it.
  EXPECT_FALSE(c.write("abc"));
  EXPECT_EQ(w.status, 406);
  EXPECT_EQ(c.written(), 3);
  c.status(500);  // the header has gone
  EXPECT_EQ(c.statusCode(), 406);
  // The header left with the first write, so this call must add nothing to the writer's count.
  c.writeHeaderNow();
  EXPECT_EQ(w.headerCalls, 1);
}

TEST(WebJson, AnswerWithContentTypeAndBody) {
  FakeWriter w;
  auto r = makeRequest("POST", "/login");
  Context c(w, r, {});
  std::string name = "a<b", password;
  json::Field fields[] = {{"name", &name}, {"password", &password}};
  c.json(405, fields);
  EXPECT_EQ(w.status, 405);
  EXPECT_EQ(w.headers.get("Content-Type"), "application/json; charset=utf-8");
  // The layout is exact: four blanks of indentation, no line end after the last brace, and the "<"
  // escaped.
  EXPECT_EQ(w.body, "{\n    \"name\": \"a\\u003cb\",\n    \"password\": \"\"\n}");
  EXPECT_EQ(c.written(), static_cast<long>(w.body.size()));
  EXPECT_TRUE(c.errors().empty());
}

TEST(WebJson, KeepsAContentTypeSetBefore) {
  FakeWriter w;
  w.headers.set("Content-Type", "text/other");
  auto r = makeRequest("POST", "/login");
  Context c(w, r, {});
  std::string v;
  json::Field fields[] = {{"name", &v}};
  c.json(200, fields);
  EXPECT_EQ(w.headers.get("Content-Type"), "text/other");
}

TEST(WebJson, FailedWriteIsAPrivateErrorAndAborts) {
  FakeWriter w;
  // The fake still records a status but refuses every write with this text, which must reach the
  // error list unchanged.
  w.failWrites = "write tcp 127.0.0.1:8080->127.0.0.1:5: broken pipe";
  auto r = makeRequest("POST", "/login");
  Context c(w, r, {});
  std::string v;
  json::Field fields[] = {{"name", &v}};
  c.json(200, fields);
  ASSERT_EQ(c.errors().size(), 1u);
  EXPECT_EQ(c.errors()[0].kind, ErrorKind::privateError);
  EXPECT_EQ(c.errors()[0].text, w.failWrites);
  EXPECT_TRUE(c.aborted());
}

// The pieces and the failure flag go to a FakeBody. The cases "ends inside" and "connection cut"
// share the same bytes and differ only in that flag, and both expect 400.
struct BindCase {
  std::vector<std::string> pieces;
  bool bodyFails;
  int status;  // 0: accepted
  std::string name;
  const char* label;
};

// Input after the first complete value is ignored, and a bare null is accepted without setting a
// field. The last case is one byte over the bound and all blanks, so it must give 413 for its
// size, not the 400 that blanks alone get.
TEST(WebBindJSON, Outcomes) {
  BindCase cases[] = {
      {{R"({"name":"al","password":"x"})"}, false, 0, "al", "whole"},
      {{R"({"na)", R"(me":"al"})"}, false, 0, "al", "in pieces"},
      {{"null"}, false, 0, "", "null at the end"},
      {{R"({"name":"al"} trailing junk)"}, false, 0, "al", "rest ignored"},
      {{}, false, 400, "", "empty body"},
      {{"  \n"}, false, 400, "", "blanks only"},
      {{"[1]"}, false, 400, "", "array"},
      {{R"({"name":"al")"}, false, 400, "", "ends inside"},
      {{R"({"name":"al")"}, true, 400, "", "connection cut"},
      {{std::string(Context::maxBodyBytes + 1, ' ')}, false, 413, "", "beyond the bound"},
  };
  for (auto& bc : cases) {
    FakeWriter w;
    auto r = makeRequest("POST", "/login");
    FakeBody body(bc.pieces, bc.bodyFails);
    r.body = &body;
    Context c(w, r, {});
    std::string name, password;
    json::Field fields[] = {{"name", &name}, {"password", &password}};
    bool ok = c.bindJSON(fields);
    EXPECT_EQ(ok, bc.status == 0) << bc.label;
    // Checked for refused bodies too: an object that breaks off after "al" must leave the name
    // empty, so a field is not filled from half a body.
    EXPECT_EQ(name, bc.name) << bc.label;
    if (bc.status == 0) {
      // Still 0, the fake's starting value: a successful bind must leave the answer to the
      // handler.
      EXPECT_EQ(w.status, 0) << bc.label;
      EXPECT_TRUE(c.errors().empty()) << bc.label;
      continue;
    }
    EXPECT_EQ(w.status, bc.status) << bc.label;
    EXPECT_EQ(w.body, "") << bc.label;
    EXPECT_TRUE(w.headers.fields().empty()) << bc.label;
    EXPECT_TRUE(c.aborted()) << bc.label;
    ASSERT_EQ(c.errors().size(), 1u) << bc.label;
    EXPECT_EQ(c.errors()[0].kind, ErrorKind::bindError) << bc.label;
  }
}

TEST(WebClientIP, CanonicalForms) {
  struct Case {
    std::string_view remote, ip;
  } cases[] = {
      {"127.0.0.1:50000", "127.0.0.1"},
      {" 10.0.0.2:1 ", "10.0.0.2"},
      {"[::1]:8080", "::1"},
      {"[::ffff:127.0.0.1]:80", "127.0.0.1"},
      {"[::FFFF:7f00:1]:80", "127.0.0.1"},
      {"[2001:0db8:0000:0000:0001:0000:0000:0001]:1", "2001:db8::1:0:0:1"},
      {"[2001:db8:0:1:0:0:0:1]:1", "2001:db8:0:1::1"},
      {"[2001:db8:0:1:1:1:1:1]:1", "2001:db8:0:1:1:1:1:1"},
      {"[::1.2.3.4]:1", "::102:304"},
      {"[::1:2]:1", "::1:2"},
      {"[fe80::]:1", "fe80::"},
      {"[::]:1", "::"},
  };
  for (const auto& tc : cases) {
    FakeWriter w;
    auto r = makeRequest("GET", "/");
    r.remoteAddr = tc.remote;
    Context c(w, r, {});
    EXPECT_EQ(c.clientIP(), tc.ip) << tc.remote;
  }
}

}  // namespace
}  // namespace stile
