/*
 * Runs a real server on the loopback and compares what it sends with expected answers, most of
 * them byte for byte with the date replaced by a fixed mark. The fixture gives each of its tests a
 * server of its own on a free port, with serve() on a second thread, while the test thread plays
 * the client. One handler answers by path and logs the requests it is given, so a test can also
 * tell which requests the server dealt with alone. Listening must come before serving, and close()
 * before the join. The last two tests do without the fixture, and one of them serves from a child
 * process.
 */
#include "http/server.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "http/request_parser.hpp"
#include "support/service.hpp"

namespace stile::http {
namespace {

using namespace std::chrono_literals;
using Client = test::Connection;

// The handler the tests serve; the path chooses what it does.
//   /size/N   writes N bytes of JSON-ish text
//   /echo     reads the whole body and writes it back ("failed" on a read error)
//   /ignore   answers "ok" without reading the body
//   /status/N sends the status with no body
//   /length/N sets Content-Length: N itself and writes N bytes
//   other     the 404 answer of the web layer
class TestHandler {
 public:
  // Requests on different connections may run this at the same time, so the log is the only state
  // it shares, and that is under the lock.
  void operator()(ResponseWriter& w, Request& r) {
    {
      // The inner scope frees the lock before the answer is made; a request waiting for its body
      // would otherwise hold up seen() and the other requests.
      std::lock_guard lock(mu_);
      // Logged before the body is read, so a request whose body turns out broken still counts as
      // seen, and a client that has its answer can rely on the entry being there.
      seen_.push_back(std::string(r.method) + " " + std::string(r.target));
    }
    std::string_view path = r.path;
    // substr() cuts the count down to what is there, so a path shorter than the prefix simply does
    // not match.
    if (path.substr(0, 6) == "/size/") {
      w.header().set("Content-Type", "application/json; charset=utf-8");
      // The number must be plain digits, as std::stoul throws on anything else. N = 0 still makes
      // a write, of an empty text.
      w.write(std::string(std::stoul(std::string(path.substr(6))), 'x'));
    } else if (path == "/echo") {
      std::string body;
      // An empty piece ends the loop both at the end of the body and on a read error, so failed()
      // has to be asked afterwards to tell the two apart.
      for (std::string_view piece = r.body->next(); !piece.empty(); piece = r.body->next()) body.append(piece);
      w.header().set("Content-Type", "text/plain");
      if (r.body->failed()) {
        // The status can still be chosen here because the whole body was gathered before anything
        // was written.
        w.writeHeader(400);
        w.write("failed");
      } else {
        w.write(body);
      }
    } else if (path == "/ignore") {
      w.header().set("Content-Type", "text/plain");
      // Returns with the body unread, which leaves the server to decide whether to drop the rest
      // or to end the connection.
      w.write("ok");
    } else if (path.substr(0, 8) == "/status/") {
      // Makes no write at all, unlike /size/0, and the HEAD test shows the difference: no
      // Content-Length is sent.
      w.writeHeader(std::stoi(std::string(path.substr(8))));
    } else if (path.substr(0, 8) == "/length/") {
      std::string n(path.substr(8));
      // No Content-Type is set on this path, so the one in the expected answer comes from the
      // server.
      w.header().set("Content-Length", n);
      w.write(std::string(std::stoul(n), 'l'));
    } else {
      w.header().set("Content-Type", "text/plain");
      w.writeHeader(404);
      w.write("404 page not found");
    }
  }

  // Gives out a copy made under the lock, since a serving thread may add to the log while the
  // caller compares.
  std::vector<std::string> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  // Guards seen_.
  std::mutex mu_;
  std::vector<std::string> seen_;
};

// Ties the life of the server to that of a test: started in SetUp, stopped and joined in TearDown.
// Tests reach it through address() like any client and look at the log through seen().
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::isolateNetwork();
    // The callback uses handler_ through this, so the fixture must outlive the server's work; the
    // join in TearDown sees to it that serve() has returned by then.
    server_ = std::make_unique<Server>([this](ResponseWriter& w, Request& r) { handler_(w, r); });
    // Port 0 lets the system pick a free port, so address() is of use only after this call. An
    // empty string means success.
    ASSERT_EQ(server_->listen("127.0.0.1:0"), "");
    // Started after listen() has succeeded, so the address is settled before a test body reads it.
    thread_ = std::thread([this] { server_->serve(); });
  }
  void TearDown() override {
    // Makes serve() return; without it the join below would wait for ever.
    server_->close();
    thread_.join();
  }
  const std::string& address() const { return server_->address(); }
  std::vector<std::string> seen() { return handler_.seen(); }

  // Declared before the server, and so destroyed after it, because the server's callback refers to
  // it.
  TestHandler handler_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

// What follows the status line in the server's own refusals. There is no Content-Length, so the
// body ends with the connection, and no Date, so these answers can be compared as they are.
const std::string fixed = "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
// The answer for an unknown path over HTTP/1.1 when the connection stays open; the length 18 is
// that of "404 page not found".
const std::string notFound11 =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nDate: <date>\r\nContent-Length: 18\r\n\r\n404 page not found";

// Refused heads are answered in HTTP/1.1 even for an HTTP/1.0 request, and a reason in the status
// line is repeated in the body. A refused Expect is different: it follows the version of the
// request and carries Date and an empty body with a length.
TEST_F(ServerTest, OwnAnswers) {
  struct Row {
    const char* label;
    std::string request;
    std::string answer;
  } rows[] = {
      {"missing Host", "GET / HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request: missing required Host header" + fixed + "400 Bad Request: missing required Host header"},
      {"malformed Host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n",
       "HTTP/1.1 400 Bad Request: malformed Host header" + fixed + "400 Bad Request: malformed Host header"},
      {"invalid name", "GET / HTTP/1.1\r\nHost: h\r\nA B: c\r\n\r\n",
       "HTTP/1.1 400 Bad Request: invalid header name" + fixed + "400 Bad Request: invalid header name"},
      {"invalid value", "GET / HTTP/1.1\r\nHost: h\r\nA: \x7f\r\n\r\n",
       "HTTP/1.1 400 Bad Request: invalid header value" + fixed + "400 Bad Request: invalid header value"},
      {"request line", "GET /\r\nHost: h\r\n\r\n", "HTTP/1.1 400 Bad Request" + fixed + "400 Bad Request"},
      {"version HTTP/11, in HTTP/1.1 whatever the request", "GET / HTTP/11\r\nHost: h\r\n\r\n",
       "HTTP/1.1 400 Bad Request" + fixed + "400 Bad Request"},
      {"two Host fields", "GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 Bad Request" + fixed + "400 Bad Request"},
      {"lengths differ", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       "HTTP/1.1 400 Bad Request" + fixed + "400 Bad Request"},
      {"gzip", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n",
       "HTTP/1.1 501 Not Implemented" + fixed + "Unsupported transfer encoding"},
      {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: h\r\n\r\n",
       "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version" + fixed +
           "505 HTTP Version Not Supported: unsupported protocol version"},
      {"HTTP/0.9", "GET / HTTP/0.9\r\n\r\n",
       "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version" + fixed +
           "505 HTTP Version Not Supported: unsupported protocol version"},
      {"Expect other than 100-continue", "POST /login HTTP/1.1\r\nHost: h\r\nExpect: 200-ok\r\nContent-Length: 2\r\n\r\n",
       "HTTP/1.1 417 Expectation Failed\r\nDate: <date>\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"Expect in HTTP/1.0", "POST /login HTTP/1.0\r\nExpect: x\r\n\r\n",
       "HTTP/1.0 417 Expectation Failed\r\nDate: <date>\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"a blank line after a GET is not skipped", "\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 400 Bad Request" + fixed + "400 Bad Request"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // A new connection for each row, since each of these answers ends the one it was sent on.
    Client c(address());
    ASSERT_TRUE(c.send(row.request));
    // Reading on to the close also proves that nothing follows the refusal, such as an answer to
    // the GET behind the blank line in the last row.
    EXPECT_EQ(test::normalizeDate(c.readUntilClose()), row.answer);  // all(): the server closes
  }
  // A connection that ends inside the head gets the plain 400; one that
  // ends before a request has begun gets nothing.
  {
    Client c(address());
    c.send("GET / HTTP/1.1\r\nHost");
    // Ends only the sending direction, so the server sees the end of the stream while the answer
    // can still be read.
    c.shutdownWrite();
    EXPECT_EQ(c.readUntilClose(), "HTTP/1.1 400 Bad Request" + fixed + "400 Bad Request");
  }
  {
    Client c(address());
    c.shutdownWrite();
    EXPECT_EQ(c.readUntilClose(), "");
  }
  // None of the requests above may have reached the handler, the 417 ones included.
  EXPECT_TRUE(seen().empty());
}

TEST_F(ServerTest, KeepAliveAndClose) {
  {
    // Two requests sent at once are answered in order on the connection.
    Client c(address());
    // Both heads may reach the server in one read, so the bytes after the first must be kept for
    // the second.
    c.send("GET /a HTTP/1.1\r\nHost: h\r\n\r\nGET /b HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(test::normalizeDate(c.readResponse()), notFound11);
    EXPECT_EQ(test::normalizeDate(c.readResponse()), notFound11);
    c.send("GET /c HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(test::normalizeDate(c.readUntilClose()),
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nDate: <date>\r\nContent-Length: 18\r\n"
              "Connection: close\r\n\r\n404 page not found");
  }
  {
    Client c(address());
    // HTTP/1.0 closes unless asked otherwise, and the answer does not mention it: there is no
    // Connection field here.
    c.send("GET /d HTTP/1.0\r\n\r\n");
    EXPECT_EQ(test::normalizeDate(c.readUntilClose()),
              "HTTP/1.0 404 Not Found\r\nContent-Type: text/plain\r\nDate: <date>\r\nContent-Length: 18\r\n\r\n404 page not found");
  }
  {
    Client c(address());
    c.send("GET /e HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(test::normalizeDate(c.readResponse()),
              "HTTP/1.0 404 Not Found\r\nContent-Type: text/plain\r\nDate: <date>\r\nContent-Length: 18\r\n"
              "Connection: keep-alive\r\n\r\n404 page not found");
    // Keep-alive counts for the one request that asks for it. This request does not, so the
    // connection ends although the one before it was kept.
    c.send("GET /f HTTP/1.0\r\n\r\n");
    EXPECT_EQ(test::normalizeDate(c.readUntilClose()).substr(0, 22), "HTTP/1.0 404 Not Found");
  }
  {
    // A length the handler set itself keeps an HTTP/1.0 connection just the
    // same, and the answer says so.
    Client c(address());
    c.send("GET /length/3 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    // A Content-Length from the handler stands before Content-Type, while one worked out by the
    // server comes after Date. The comparison fixes this order.
    EXPECT_EQ(test::normalizeDate(c.readResponse()),
              "HTTP/1.0 200 OK\r\nContent-Length: 3\r\nContent-Type: text/plain; charset=utf-8\r\nDate: <date>\r\n"
              "Connection: keep-alive\r\n\r\nlll");
    // A second answer is the proof that the connection really stayed open.
    c.send("GET /g HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(test::normalizeDate(c.readResponse()).substr(0, 22), "HTTP/1.0 404 Not Found");
  }
  // The order is certain because the test reads each answer before it sends on, and pipelined
  // requests are handled in turn.
  EXPECT_EQ(seen(), (std::vector<std::string>{"GET /a", "GET /b", "GET /c", "GET /d", "GET /e", "GET /f", "GET /length/3", "GET /g"}));
}

// Fixes the size up to which a body is held back so that its length can be sent: 2048 bytes still
// get a Content-Length, 2049 go out chunked.
TEST_F(ServerTest, BodyBufferEdge) {
  const std::string json = "Content-Type: application/json; charset=utf-8\r\nDate: <date>\r\n";
  Client c(address());
  c.send("GET /size/2048 HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(test::normalizeDate(c.readResponse()), "HTTP/1.1 200 OK\r\n" + json + "Content-Length: 2048\r\n\r\n" + std::string(2048, 'x'));
  c.send("GET /size/2049 HTTP/1.1\r\nHost: h\r\n\r\n");
  // The chunk size is hexadecimal: 801 is 8 * 256 + 1 = 2049, so the whole body comes as one
  // chunk.
  EXPECT_EQ(test::normalizeDate(c.readResponse()), "HTTP/1.1 200 OK\r\n" + json + "Transfer-Encoding: chunked\r\n\r\n801\r\n" +
                                                 std::string(2049, 'x') + "\r\n0\r\n\r\n");
  c.send("GET /size/0 HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(test::normalizeDate(c.readResponse()), "HTTP/1.1 200 OK\r\n" + json + "Content-Length: 0\r\n\r\n");
  c.send("GET /status/204 HTTP/1.1\r\nHost: h\r\n\r\n");
  // A 204 has no body and no length field, so the reader is told to stop after the head, as for
  // HEAD.
  EXPECT_EQ(test::normalizeDate(c.readResponse(true)), "HTTP/1.1 204 No Content\r\nDate: <date>\r\n\r\n");
  // HTTP/1.0 gets the long body as it is, ended by the close; with no length
  // to keep the connection by, the answer has no Connection field.
  Client old(address());
  // 3000 bytes are over the 2048 that are held back, so the length is not known when the head goes
  // out, and HTTP/1.0 has no chunked coding to fall back on.
  old.send("GET /size/3000 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(test::normalizeDate(old.readUntilClose()), "HTTP/1.0 200 OK\r\n" + json + "\r\n" + std::string(3000, 'x'));
}

TEST_F(ServerTest, Head) {
  Client c(address());
  // The handler writes its ten bytes as for a GET; the server counts them for Content-Length and
  // sends none.
  c.send("HEAD /size/10 HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(test::normalizeDate(c.readResponse(true)),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nDate: <date>\r\nContent-Length: 10\r\n\r\n");
  // Nothing is written here, so there is no length to report and the field is left out.
  c.send("HEAD /status/200 HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(test::normalizeDate(c.readResponse(true)), "HTTP/1.1 200 OK\r\nDate: <date>\r\n\r\n");
  c.send("HEAD /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  // Read up to the close, so that any of the 18 body bytes sent by mistake would show.
  EXPECT_EQ(test::normalizeDate(c.readUntilClose()),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nDate: <date>\r\nContent-Length: 18\r\nConnection: close\r\n\r\n");
}

TEST_F(ServerTest, ExpectContinue) {
  Client c(address());
  // The body is held back on purpose. The interim answer has to come from the handler's reading,
  // or both sides would wait for each other.
  c.send("POST /echo HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  EXPECT_EQ(c.readResponse(), "HTTP/1.1 100 Continue\r\n\r\n");
  c.send("hello");
  EXPECT_EQ(test::normalizeDate(c.readResponse()),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\nContent-Length: 5\r\n\r\nhello");
  // A handler that does not read the body: no interim answer, and the
  // connection ends after the answer.
  c.send("POST /ignore HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  // The five bytes are never sent. The server cannot know whether they will come, so whatever
  // arrived next could be body or a new head, and it ends the connection.
  EXPECT_EQ(test::normalizeDate(c.readUntilClose()),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
}

// The server answers "OPTIONS *" by itself, with an empty 200, while OPTIONS on a path goes to the
// handler like any other method.
TEST_F(ServerTest, OptionsAsterisk) {
  Client c(address());
  // The three body bytes have to be dropped before the next head; otherwise "abc" would run into
  // the request line that follows.
  c.send("OPTIONS * HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_EQ(test::normalizeDate(c.readResponse()), "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n");
  c.send("OPTIONS /login HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(test::normalizeDate(c.readResponse()), notFound11);
  // A body of 5000 bytes is more than the server will read past for this answer, so it closes
  // instead.
  c.send("OPTIONS * HTTP/1.1\r\nHost: h\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'b'));
  EXPECT_EQ(test::normalizeDate(c.readUntilClose()), "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(seen(), (std::vector<std::string>{"OPTIONS /login"}));
}

TEST_F(ServerTest, Http2Preface) {
  Client c(address());
  // The length is given because the text holds zero bytes, and a plain C string would end at the
  // first one. It is 18 bytes of head, 6 for "SM" with its line ends and 9 for an empty HTTP/2
  // SETTINGS frame, 33 in all.
  c.send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\0\0\0\4\0\0\0\0\0", 33));
  // The preface goes to the handler as an ordinary request with the method PRI and is answered in
  // HTTP/1.1. The connection closes because the bytes behind it are not an HTTP/1 head.
  EXPECT_EQ(test::normalizeDate(c.readUntilClose()),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nDate: <date>\r\nContent-Length: 18\r\n"
            "Connection: close\r\n\r\n404 page not found");
  EXPECT_EQ(seen(), (std::vector<std::string>{"PRI *"}));
}

TEST_F(ServerTest, UnreadBody) {
  // Stops before the blank line that ends the head, so a case can add "Connection: close" or go
  // straight on to "\r\n".
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\nContent-Length: 2\r\n";
  {
    // A small rest is dropped and the connection goes on.
    Client c(address());
    c.send("POST /ignore HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'a'));
    EXPECT_EQ(test::normalizeDate(c.readResponse()), ok + "\r\nok");
    c.send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(test::normalizeDate(c.readResponse()), notFound11);
  }
  {
    // A declared rest of 256 KiB or more closes the connection.
    Client c(address());
    // 262144 is 256 * 1024, exactly the bound. No body byte is ever sent, so the decision must
    // rest on the declared length alone.
    c.send("POST /ignore HTTP/1.1\r\nHost: h\r\nContent-Length: 262144\r\n\r\n");
    EXPECT_EQ(test::normalizeDate(c.readUntilClose()), ok + "Connection: close\r\n\r\nok");
  }
  {
    // A chunked body of more than that ends the connection after the answer
    // (with "Connection: close" when the rest had already come).
    Client c(address());
    std::string body;
    // Each chunk is hexadecimal 1000, or 4096 bytes, and 70 of them make 286720, which is above
    // 262144.
    for (int i = 0; i < 70; ++i) body += "1000\r\n" + std::string(4096, 'c') + "\r\n";
    c.send("POST /ignore HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n");
    // Sent from a second thread, because the server may stop reading before all of it is through,
    // and a blocked send would keep this thread from reading the answer.
    std::thread sender([&] { c.send(body + "0\r\n\r\n"); });
    std::string got = test::normalizeDate(c.readResponse());
    // How much of the body had come when the answer was made depends on timing, so either form of
    // the head is right.
    EXPECT_TRUE(got == ok + "Connection: close\r\n\r\nok" || got == ok + "\r\nok") << got;
    c.readUntilClose();
    EXPECT_TRUE(c.closedByPeer());
    // Must come before the end of the block, as the thread uses c and body by reference.
    sender.join();
  }
  {
    // A client that sends only the first part of its body still gets its
    // answer at once, and the connection serves the next request once the
    // rest has come.
    Client c(address());
    // Ten of a thousand bytes: the answer must not wait for the other 990.
    c.send("POST /ignore HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\n" + std::string(10, 'a'));
    EXPECT_EQ(test::normalizeDate(c.readResponse()), ok + "\r\nok");
    // Exactly the missing 990 bytes and then the next head in the same send. Dropping one byte too
    // many or too few would spoil the request line.
    c.send(std::string(990, 'a') + "GET /y HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(test::normalizeDate(c.readResponse()), notFound11);
  }
  {
    // A broken chunked body is a read error; the answer closes.
    Client c(address());
    // The chunk "abc" is sound and the size "zz" is not hexadecimal, so the fault shows only after
    // some data has been read.
    c.send("POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\nzz\r\n");
    EXPECT_EQ(test::normalizeDate(c.readUntilClose()),
              "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nDate: <date>\r\nContent-Length: 6\r\n"
              "Connection: close\r\n\r\nfailed");
  }
}

// Framing that leaves the connection in doubt ends it after the answer. Where
// the rest of the body may still be on its way when the answer goes out, the
// answer may lack "Connection: close"; the connection ends either way.
TEST_F(ServerTest, ClosesWhereFramingIsInDoubt) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\nContent-Length: 2\r\n";
  const std::string json = "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nDate: <date>\r\n";
  const std::string chunkedHead = "POST /ignore HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Goes past 262144 bytes, so the trailer lines alone exceed what the server will read in order
  // to keep a connection.
  std::string trailers;
  while (trailers.size() < 300000) trailers += "X-Trailer: " + std::string(50, 't') + "\r\n";
  // The long extension and trailer rows have hardly any body data, so they show that the bytes of
  // the framing count too. In the HTTP/1.0 row the body is the two bytes given by Content-Length,
  // and the GET behind it must not be taken up as a request. The size bb8 in the first row is
  // 3000.
  struct Row {
    const char* label;
    std::string request;
    std::string answer;
    // True where the answer may go out before the server has seen how long the rest is.
    bool closeMayLack;
  } rows[] = {
      {"a long answer with a declared rest of 256 KiB or more",
       "POST /size/3000 HTTP/1.1\r\nHost: h\r\nContent-Length: 1000000\r\n\r\n",
       json + "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\nbb8\r\n" + std::string(3000, 'x') + "\r\n0\r\n\r\n", false},
      {"Content-Length beside chunked",
       "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi", false},
      {"HTTP/1.0 keep-alive with a Transfer-Encoding field",
       "POST /echo HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\nhi"
       "GET /smuggled HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi", false},
      {"an endless chunk extension", chunkedHead + "1;" + std::string(300000, 'e'), ok + "Connection: close\r\n\r\nok", true},
      {"endless trailer lines", chunkedHead + "1\r\nx\r\n0\r\n" + trailers, ok + "Connection: close\r\n\r\nok", true},
      {"OPTIONS * whose short body has a long extension",
       "OPTIONS * HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(5000, 'e') + "\r\nx\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Client c(address());
    // The long requests may not be taken in full, so sending must not block the reading of the
    // answer.
    std::thread sender([&] { c.send(row.request); });
    std::string got = test::normalizeDate(c.readResponse());
    if (row.closeMayLack && got.find("Connection: close\r\n") == std::string::npos) {
      std::string without = row.answer;
      // 19 is the length of "Connection: close" with its line end; the rest of the head, including
      // the final blank line, stays as expected.
      without.erase(without.find("Connection: close\r\n"), 19);
      EXPECT_EQ(got, without);
    } else {
      EXPECT_EQ(got, row.answer);
    }
    EXPECT_EQ(c.readUntilClose(), "");  // nothing more is answered, and the connection ends
    EXPECT_TRUE(c.closedByPeer());
    sender.join();
  }
  // Neither "GET /smuggled" nor "OPTIONS *" is listed: the first was never read as a request, and
  // the second was answered by the server itself.
  EXPECT_EQ(seen(), (std::vector<std::string>{"POST /size/3000", "POST /echo", "POST /echo", "POST /ignore", "POST /ignore"}));
}

TEST_F(ServerTest, ChunkedRequestBody) {
  Client c(address());
  // The chunks hold 5 and 1 bytes, hence the length 6 in the answer. The extension and the trailer
  // T must not reach the handler as body.
  c.send("POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n1\r\n!\r\n0\r\nT: x\r\n\r\n");
  EXPECT_EQ(test::normalizeDate(c.readResponse()),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\nContent-Length: 6\r\n\r\nhello!");
}

TEST_F(ServerTest, LineEndsAfterPost) {
  Client c(address());
  // The body is "hi"; the two line ends after it belong to no request and are skipped. Before the
  // first request of a connection, a blank line is refused instead, as OwnAnswers shows.
  c.send("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nhi\r\n\r\nGET /z HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(test::normalizeDate(c.readResponse()),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\nContent-Length: 2\r\n\r\nhi");
  EXPECT_EQ(test::normalizeDate(c.readResponse()), notFound11);
  // A fifth line end is the start of a head, and no request line.
  c.send("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nhi\n\n\n\n\nGET /z HTTP/1.1\r\nHost: h\r\n\r\n");
  // The answer to the POST is the same as above; it is read only to get at the one behind it.
  c.readResponse();
  EXPECT_EQ(c.readUntilClose(), "HTTP/1.1 400 Bad Request" + fixed + "400 Bad Request");
}

TEST_F(ServerTest, HeadLimit) {
  const std::string start = "GET /big HTTP/1.1\r\nHost: h\r\nX-Pad: ";
  // The padding makes up what the start and the four closing bytes leave of the limit, so the head
  // is exactly maxHeadBytes long.
  std::string atLimit = start + std::string(maxHeadBytes - start.size() - 4, 'p') + "\r\n\r\n";
  {
    Client c(address());
    // A head this long may not fit into the socket's buffers, so it is sent on the side while this
    // thread reads.
    std::thread sender([&] { c.send(atLimit); });
    std::string got = c.readResponse();
    sender.join();
    EXPECT_EQ(test::normalizeDate(got), notFound11);
  }
  {
    Client c(address());
    // With 3 taken off in place of 4, the head is one byte over the limit.
    std::string over = start + std::string(maxHeadBytes - start.size() - 3, 'p') + "\r\n\r\n";
    std::thread sender([&] { c.send(over); });
    std::string got = c.readUntilClose();
    sender.join();
    EXPECT_EQ(got, "HTTP/1.1 431 Request Header Fields Too Large" + fixed + "431 Request Header Fields Too Large");
  }
  // Both heads name /big, but only the one at the limit reaches the handler.
  EXPECT_EQ(seen(), (std::vector<std::string>{"GET /big"}));
}

// Sends standard error to a file for as long as it lives.
class StderrCapture {
 public:
  // Redirects descriptor 2 itself, so it catches what every thread of the process writes there,
  // the server's included.
  StderrCapture() {
    char path[] = "/tmp/stile-http-stderr-XXXXXX";
    // mkstemp() writes the real name over the X's, which is why path is an array and is copied
    // into path_ only afterwards.
    fd_ = mkstemp(path);
    path_ = path;
    // Keeps the old standard error under another number, as the next call replaces what 2 refers
    // to.
    saved_ = dup(2);
    dup2(fd_, 2);
  }
  ~StderrCapture() {
    // Standard error is put back before its saved copy and the file are closed, so later output
    // goes where it went before.
    dup2(saved_, 2);
    close(saved_);
    close(fd_);
    unlink(path_.c_str());
  }
  std::string text() const {
    // Opens the file anew by name. This gives a reading position of its own and leaves the one
    // used for writing alone.
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  // The file that takes the output, and the copy of the former standard error.
  int fd_, saved_;
  std::string path_;
};

TEST_F(ServerTest, SemicolonLine) {
  StderrCapture err;
  Client c(address());
  // The first query has a semicolon and the second does not, so just one line may be logged for
  // the two.
  c.send("POST /login?a=1;b=2 HTTP/1.1\r\nHost: h\r\n\r\nGET /plain?a=1&b=2 HTTP/1.1\r\nHost: h\r\n\r\n");
  c.readResponse();
  c.readResponse();
  std::vector<std::string> got = test::lines(err.text());
  ASSERT_EQ(got.size(), 1u) << err.text();
  EXPECT_EQ(test::unstamped(got[0]),
            "http: URL query contains semicolon, which is no longer a supported separator; parts of the query may be "
            "stripped when parsed; see https://url.spec.whatwg.org/#urlencoded-parsing");
  // The warning changes nothing about the request: the target reaches the handler with its
  // semicolon.
  EXPECT_EQ(seen(), (std::vector<std::string>{"POST /login?a=1;b=2", "GET /plain?a=1&b=2"}));
}

TEST(Listen, Errors) {
  test::isolateNetwork();
  // No server in this test calls serve(), so the handlers can stay empty; listen() alone takes the
  // port.
  Server first([](ResponseWriter&, Request&) {});
  ASSERT_EQ(first.listen("127.0.0.1:0"), "");
  Server second([](ResponseWriter&, Request&) {});
  // The port is still held by the first server, which has to be alive at this point.
  EXPECT_EQ(second.listen(first.address()), "listen tcp " + first.address() + ": bind: address already in use");
  Server third([](ResponseWriter&, Request&) {});
  // Finding the text at position 0 means that the message starts with it. What follows is the
  // resolver's own wording and may differ between systems. Names under .invalid are reserved and
  // do not resolve.
  EXPECT_EQ(third.listen("no-such-host.invalid:8080").rfind("listen tcp: lookup no-such-host.invalid: ", 0), 0u);
  // localhost takes its IPv4 address.
  Server fourth([](ResponseWriter&, Request&) {});
  ASSERT_EQ(fourth.listen("localhost:0"), "");
  EXPECT_EQ(fourth.address().rfind("127.0.0.1:", 0), 0u);
}

// Runs out of file descriptors in a child process, whose standard error goes
// to a file: accepting is retried with the growing delay, and serving goes on
// once descriptors are free again.
TEST(Accept, RetriedWhenOutOfDescriptors) {
  test::isolateNetwork();
  char path[] = "/tmp/stile-http-accept-XXXXXX";
  int errFd = mkstemp(path);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  // The limit on descriptors is set for a whole process, so a child takes it and the test keeps
  // its own.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the test
    dup2(errFd, 2);
    close(ready[0]);
    Server server([](ResponseWriter& w, Request&) { w.write("served"); });
    // _exit() ends the child without running the exit handlers it inherited from the test program.
    if (!server.listen("127.0.0.1:0").empty()) _exit(1);
    // Room for exactly two accepted connections.
    int highest = 0;
    // Finds the highest descriptor in use, looking at numbers below 1024.
    for (int fd = 0; fd < 1024; ++fd)
      if (fcntl(fd, F_GETFD) != -1) highest = fd;
    // open() takes the lowest free number, so going upwards each call fills just the gap that was
    // found.
    for (int fd = 0; fd < highest; ++fd)  // fill the gaps below it
      if (fcntl(fd, F_GETFD) == -1) open("/dev/null", O_RDONLY);
    // The limit is one more than the highest number allowed. With 9 as the highest in use, it is
    // 12, and only 10 and 11 are left to hand out.
    rlimit lim{static_cast<rlim_t>(highest + 3), static_cast<rlim_t>(highest + 3)};
    setrlimit(RLIMIT_NOFILE, &lim);
    // Reported after the limit is in force, so the parent cannot connect earlier. The line end
    // tells the reader that the address is complete.
    std::string addr = server.address() + "\n";
    (void)!write(ready[1], addr.data(), addr.size());
    server.serve();
    _exit(0);
  }
  // Ends and collects the child on every way out of the test, also when an ASSERT returns early.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } reaper{child};
  // With the parent's copy of the writing end closed, the read below meets the end of the pipe if
  // the child exits early, where it would otherwise wait for ever.
  close(ready[1]);
  std::string addr;
  char ch;
  while (read(ready[0], &ch, 1) == 1 && ch != '\n') addr.push_back(ch);
  close(ready[0]);
  // Empty when the child could not listen and left without a report.
  ASSERT_FALSE(addr.empty());

  // Reads the file by name, so the place where the child goes on writing is not moved.
  auto stderrText = [&] {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  {
    // These two take the last free descriptors of the child. They are held by pointer so that they
    // can be closed before the end of the block.
    auto held1 = std::make_unique<Client>(addr);
    auto held2 = std::make_unique<Client>(addr);
    // The system completes this connection and queues it, but the server has no descriptor left to
    // accept it with.
    Client waiting(addr);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // The delay doubles from 5ms, so the fourth failure is the one that names 40ms. The deadline
    // keeps a server that never logs it from hanging the test.
    while (stderrText().find("retrying in 40ms") == std::string::npos && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    // Closing the clients lets the server give up its side of both, which frees the descriptors
    // for the one that waits.
    held1.reset();
    held2.reset();
    waiting.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    // An answer on the connection that was queued all along shows that the server kept serving
    // after the errors.
    EXPECT_EQ(test::normalizeDate(waiting.readResponse()),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: <date>\r\nContent-Length: 6\r\n\r\nserved");
  }
  std::string text = stderrText();
  unlink(path);
  close(errFd);
  std::vector<std::string> got = test::lines(text);
  // At least four, as more attempts may fail before the descriptors are free.
  ASSERT_GE(got.size(), 4u) << text;
  // The first four waits, each twice the one before.
  const char* delays[] = {"5ms", "10ms", "20ms", "40ms"};
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(test::unstamped(got[i]), "http: Accept error: accept tcp " + addr +
                                           ": accept4: too many open files; retrying in " + delays[i]);
}

}  // namespace
}  // namespace stile::http
