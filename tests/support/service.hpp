#pragma once

// Black-box harness: runs the built login-service in a fresh directory and
// speaks to it over raw TCP on 127.0.0.1:8080.
//
// A typical case:
//
//   TEST(Login, Example) {
//     stile::test::isolateNetwork();            // own loopback, own port 8080
//     stile::test::Workdir dir;                 // removed at the end
//     dir.database("CREATE TABLE users(name, password, uid, role);");
//     stile::test::Service svc(dir, {.mode = "release"});
//     ASSERT_TRUE(svc.waitReady());
//     stile::test::Connection c;
//     c.send("POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}");
//     EXPECT_EQ(stile::test::normalizeDate(c.readResponse()), "HTTP/1.1 406 ...");
//     ASSERT_TRUE(svc.waitLogLines(1));
//     EXPECT_EQ(stile::test::normalizeLog(svc.out()), "...");
//   }

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace stile::test {

using namespace std::chrono_literals;

// The generous deadline every wait of the harness uses by default.
inline constexpr std::chrono::milliseconds defaultTimeout = 10s;

// The port the service listens on.
inline constexpr int servicePort = 8080;

// What the service writes to standard output at start-up in debug mode.
inline constexpr std::string_view debugStartup =
    "[STILE-debug] [WARNING] Creating an Engine instance with the Logger and Recovery middleware already attached.\n"
    "\n"
    "[STILE-debug] [WARNING] Running in \"debug\" mode. Switch to \"release\" mode in production.\n"
    " - using env:\texport STILE_MODE=release\n"
    " - using code:\tstile::setMode(stile::Mode::release)\n"
    "\n"
    "[STILE-debug] POST   /login                    --> login (3 handlers)\n"
    "[STILE-debug] Listening and serving HTTP on localhost:8080\n";

// The service's 404 answer, its Date field normalised (normalizeDate).
inline constexpr std::string_view notFound =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nDate: <date>\r\nContent-Length: 18\r\n\r\n"
    "404 page not found";

// A POST /login request with the body, framed by its length.
inline std::string loginPost(std::string_view body) {
  return "POST /login HTTP/1.1\r\nHost: localhost:8080\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// A JSON answer of up to 2,048 bytes after the status line ("HTTP/1.1 200
// OK"), its Date field normalised.
inline std::string jsonAnswer(std::string_view statusLine, std::string_view body) {
  return std::string(statusLine) + "\r\nContent-Type: application/json; charset=utf-8\r\nDate: <date>\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// Moves this process into a network namespace of its own and brings its
// loopback up, so that port 8080 is private to the calling test case; call it
// first in each case. Returns false, leaving the host's network in place, when
// the system refuses (the build then runs the cases one at a time).
bool isolateNetwork();

// A fresh temporary directory (mkdtemp under TMPDIR or /tmp), removed with all
// it holds when the owner goes. The service runs in work(); its standard
// output and error go to files beside it, out of the service's sight.
class Workdir {
 public:
  Workdir();
  ~Workdir();
  Workdir(const Workdir&) = delete;
  Workdir& operator=(const Workdir&) = delete;

  // The service's working directory (initially empty).
  const std::string& work() const { return work_; }
  // The directory that holds work() and the output files.
  const std::string& root() const { return root_; }

  // Creates work()/database/ and runs the SQL text through SQLite in
  // work()/database/data.db; the case fails (ADD_FAILURE) on an SQL error.
  void database(std::string_view sql) const;
  // Creates work()/database/ only, with no file in it.
  void databaseDir() const;
  // Writes bytes to a file under work(), creating missing directories.
  void writeFile(std::string_view relative, std::string_view bytes) const;
  // Tells whether a path under work() exists, and its size (-1 when missing).
  long fileSize(std::string_view relative) const;

 private:
  std::string root_;
  std::string work_;
};

// How a process ended.
struct Exit {
  bool ended = false;   // false when the wait timed out
  bool exited = false;  // true: ended by exit() with code; false: by signal
  int code = -1;
  int signal = 0;
};

struct ServiceOptions {
  // STILE_MODE: unset when nullopt (the default), else this value, "" included.
  std::optional<std::string> mode;
  // TERM: unset when nullopt (the default), else this value.
  std::optional<std::string> term;
  // Further NAME=value entries. The rest of the environment is the test
  // process's own, without STILE_MODE and TERM.
  std::vector<std::string> env;
  // Command-line arguments after the program name.
  std::vector<std::string> args;
  // Standard output to a pseudo-terminal (raw mode, so bytes pass unchanged)
  // instead of a file.
  bool terminal = false;
  // The program to run; empty means the built login-service.
  std::string binary;
  // Standard descriptors (0, 1, 2) that the service starts with closed.
  std::vector<int> closed;
};

// The service process: forked and executed in dir.work() at construction,
// killed (SIGKILL) and reaped at destruction. The Workdir must outlive it.
class Service {
 public:
  Service(const Workdir& dir, ServiceOptions options = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  pid_t pid() const { return pid_; }

  // Waits until 127.0.0.1:8080 accepts a connection. Returns false when the
  // process ends first or the deadline passes.
  bool waitReady(std::chrono::milliseconds timeout = defaultTimeout);
  // Waits for the process to end by itself and reaps it.
  Exit waitExit(std::chrono::milliseconds timeout = defaultTimeout);
  // Sends a signal (the process is still reaped by waitExit or the destructor).
  void signal(int sig);

  // Everything written to standard output / standard error so far.
  std::string out() const;
  std::string err() const;
  // Waits until standard output holds at least n request log lines.
  bool waitLogLines(std::size_t n, std::chrono::milliseconds timeout = defaultTimeout) const;

 private:
  void readTerminal();

  std::string outPath_;
  std::string errPath_;
  pid_t pid_ = -1;
  std::optional<Exit> exit_;
  int master_ = -1;  // pseudo-terminal master, when terminal
  mutable std::mutex termMutex_;
  std::string termOut_;
  std::thread reader_;
};

// One TCP connection from the test process to the service. Move-only owner of
// the socket. Every read waits at most the given deadline for more bytes.
class Connection {
 public:
  // Connects to 127.0.0.1:port; the case fails (ADD_FAILURE) when it cannot.
  explicit Connection(int port = servicePort);
  // Connects to an IPv4 "host:port", such as the address an in-process
  // server has bound.
  explicit Connection(std::string_view address);
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&&) = delete;
  Connection(const Connection&) = delete;

  bool connected() const { return fd_ >= 0; }

  // Sends all bytes; false when the write fails (the peer has gone) or the
  // peer takes nothing for the default deadline.
  bool send(std::string_view bytes);
  // Shuts the sending side, so the peer reads the end of the stream.
  void shutdownWrite();

  // Reads exactly one HTTP/1.x response and returns its raw bytes: the status
  // line and header up to the empty line, then Content-Length bytes, or the
  // chunks up to the last chunk and its empty line, or (no framing) up to the
  // close. 1xx, 204 and 304 answers, and every answer when head is true (a
  // HEAD request), end at the empty line. Bytes after the response stay for
  // the next read. On timeout or close returns what arrived.
  std::string readResponse(bool head = false, std::chrono::milliseconds timeout = defaultTimeout);
  // Reads until the peer closes (or the deadline passes): the rest of the
  // stream, buffered bytes included.
  std::string readUntilClose(std::chrono::milliseconds timeout = defaultTimeout);
  // Whether the peer's close has been read.
  bool closedByPeer() const { return eof_; }

 private:
  // Reads more into buffer_; false on close, error or timeout.
  bool fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string buffer_;
  bool eof_ = false;
};

// Replaces the value of every Date header field with "<date>", after checking
// that it has the IMF-fixdate form ("Sun, 06 Nov 1994 08:49:37 GMT"); a value
// of another form is left as it is, so an exact comparison shows it.
std::string normalizeDate(std::string_view response);

// In every request log line ("[STILE] " tag), replaces the time with "<time>"
// and the latency, with its padding to 13 characters, with "<latency>":
//   [STILE] <time> | 200 | <latency> |       127.0.0.1 | POST     "/login"
// Each part is replaced only when it has its expected form (the time
// "YYYY/MM/DD - HH:MM:SS"; the latency "0s", a number with ns, µs, ms or s, or
// the h/m forms, right-aligned in 13 characters), so a malformed one shows.
std::string normalizeLog(std::string_view out);

// The length of the exception report's head at the start of text: two line
// feeds, the red code, the stamp "YYYY/MM/DD HH:MM:SS", " [Recovery] ", the
// time "YYYY/MM/DD - HH:MM:SS" and " panic recovered:\n"; 0 when text does
// not begin so.
std::size_t reportHead(std::string_view text);

// The number of request log lines in a standard-output text.
std::size_t countLogLines(std::string_view out);

// The lines of a text, each without its line end; a last line without one is
// left out.
std::vector<std::string> lines(std::string_view text);

// A line of the server's standard logger without its "YYYY/MM/DD HH:MM:SS "
// in front; empty when the line does not begin so.
std::string unstamped(std::string_view line);

}  // namespace stile::test
