#include "support/service.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ftw.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/like.hpp"

extern char** environ;

namespace stile::test {

namespace {

using Clock = std::chrono::steady_clock;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void makeDirs(const std::string& path) {
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      std::string part = path.substr(0, i);
      if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) ADD_FAILURE() << "mkdir " << part << ": " << std::strerror(errno);
    }
  }
}

int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
  ::remove(path);
  return 0;
}

// Counts the UTF-8 characters of a text (the log pads by characters).
std::size_t characters(std::string_view s) {
  std::size_t n = 0;
  for (char ch : s)
    if ((static_cast<unsigned char>(ch) & 0xc0) != 0x80) ++n;
  return n;
}

}  // namespace

bool isolateNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  struct ifreq ifr {};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  if (ok) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    ok = ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  }
  ::close(s);
  if (!ok) ADD_FAILURE() << "cannot bring the loopback up in the new network namespace: " << std::strerror(errno);
  return ok;
}

// Workdir

Workdir::Workdir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/stile-blackbox-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return;
  }
  root_ = pattern;
  work_ = root_ + "/work";
  makeDirs(work_);
}

Workdir::~Workdir() {
  if (!root_.empty()) ::nftw(root_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

void Workdir::databaseDir() const { makeDirs(work_ + "/database"); }

void Workdir::database(std::string_view sql) const {
  databaseDir();
  std::string path = work_ + "/database/data.db";
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    ADD_FAILURE() << "sqlite3_open " << path << ": " << sqlite3_errmsg(db);
  } else {
    char* message = nullptr;
    std::string text(sql);
    if (sqlite3_exec(db, text.c_str(), nullptr, nullptr, &message) != SQLITE_OK)
      ADD_FAILURE() << "SQL failed: " << (message ? message : "?") << "\n" << text;
    sqlite3_free(message);
  }
  sqlite3_close(db);
}

void Workdir::writeFile(std::string_view relative, std::string_view bytes) const {
  std::string path = work_ + "/" + std::string(relative);
  makeDirs(path.substr(0, path.rfind('/')));
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) ADD_FAILURE() << "cannot write " << path;
}

long Workdir::fileSize(std::string_view relative) const {
  struct stat st {};
  std::string path = work_ + "/" + std::string(relative);
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<long>(st.st_size);
}

// Service

Service::Service(const Workdir& dir, ServiceOptions options)
    : outPath_(dir.root() + "/stdout"), errPath_(dir.root() + "/stderr") {
  std::string binary = options.binary;
#ifdef LOGIN_SERVICE_BINARY
  if (binary.empty()) binary = LOGIN_SERVICE_BINARY;
#endif
  if (binary.empty()) {
    ADD_FAILURE() << "no service binary given";
    return;
  }

  // Everything the child needs is prepared before the fork: between fork and
  // exec only async-signal-safe calls are made.
  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("STILE_MODE=") || entry.starts_with("TERM=")) continue;
    envStrings.emplace_back(entry);
  }
  if (options.mode) envStrings.push_back("STILE_MODE=" + *options.mode);
  if (options.term) envStrings.push_back("TERM=" + *options.term);
  for (auto& e : options.env) envStrings.push_back(e);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> argStrings{binary};
  for (auto& a : options.args) argStrings.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);

  int errFd = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int outFd = -1;
  if (options.terminal) {
    struct termios raw {};
    ::cfmakeraw(&raw);
    int slave = -1;
    if (::openpty(&master_, &slave, nullptr, &raw, nullptr) != 0) {
      ADD_FAILURE() << "openpty: " << std::strerror(errno);
      ::close(errFd);
      return;
    }
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    outFd = slave;
  } else {
    outFd = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  }
  if (errFd < 0 || outFd < 0) {
    ADD_FAILURE() << "cannot open the output files: " << std::strerror(errno);
    if (errFd >= 0) ::close(errFd);
    if (outFd >= 0) ::close(outFd);
    return;
  }
  const std::string& workDir = dir.work();

  pid_ = ::fork();
  if (pid_ == 0) {
    // The child: own session (the pty becomes no controlling terminal of
    // ours), default signal handling, outputs in place, then the service.
    ::setsid();
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGINT, SIGHUP, SIGTERM, SIGPIPE, SIGQUIT}) ::signal(sig, SIG_DFL);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull < 0 || ::dup2(devnull, 0) < 0 || ::dup2(outFd, 1) < 0 || ::dup2(errFd, 2) < 0 || ::chdir(workDir.c_str()) != 0)
      ::_exit(127);
    ::close_range(3, ~0U, 0);
    for (int fd : options.closed) ::close(fd);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  int forkErrno = errno;
  ::close(outFd);
  ::close(errFd);
  if (pid_ < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(forkErrno);
    return;
  }
  if (master_ >= 0) reader_ = std::thread([this] { readTerminal(); });
}

Service::~Service() {
  if (pid_ > 0 && !exit_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // The reader ends when the last slave descriptor (the child's) has closed.
  if (reader_.joinable()) reader_.join();
  if (master_ >= 0) ::close(master_);
}

void Service::readTerminal() {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // EIO once the child's side has closed
    std::lock_guard lock(termMutex_);
    termOut_.append(buf, static_cast<std::size_t>(n));
  }
}

bool Service::waitReady(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return false;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    if (!exit_ && ::waitpid(pid_, &status, WNOHANG) == pid_) {
      exit_ = Exit{true, WIFEXITED(status), WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                   WIFSIGNALED(status) ? WTERMSIG(status) : 0};
    }
    if (exit_) return false;
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(servicePort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(s);
    if (ok) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

Exit Service::waitExit(std::chrono::milliseconds timeout) {
  if (exit_) return *exit_;
  if (pid_ <= 0) return {};
  auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exit_ = Exit{true, WIFEXITED(status), WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                   WIFSIGNALED(status) ? WTERMSIG(status) : 0};
      return *exit_;
    }
    if (Clock::now() >= deadline) return {};
    std::this_thread::sleep_for(10ms);
  }
}

void Service::signal(int sig) {
  if (pid_ > 0 && !exit_) ::kill(pid_, sig);
}

std::string Service::out() const {
  if (master_ >= 0) {
    std::lock_guard lock(termMutex_);
    return termOut_;
  }
  return readFile(outPath_);
}

std::string Service::err() const { return readFile(errPath_); }

bool Service::waitLogLines(std::size_t n, std::chrono::milliseconds timeout) const {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (countLogLines(out()) >= n) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// Connection

Connection::Connection(int port) : Connection("127.0.0.1:" + std::to_string(port)) {}

Connection::Connection(std::string_view address) {
  std::size_t colon = address.rfind(':');
  std::string host(address.substr(0, colon));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(std::string(address.substr(colon + 1)).c_str())));
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || colon == std::string_view::npos || ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1 ||
      ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "connect " << address << ": " << std::strerror(errno);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return;
  }
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A peer that stops reading makes send() fail after the deadline instead of
  // blocking the case.
  timeval limit{static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(defaultTimeout).count()), 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

Connection::Connection(Connection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)), eof_(other.eof_) {}

bool Connection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void Connection::shutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

bool Connection::fill(Clock::time_point deadline) {
  if (fd_ < 0 || eof_) return false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buffer_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
}

std::string Connection::readResponse(bool head, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  auto take = [this](std::size_t n) {
    std::string r = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return r;
  };

  std::size_t headEnd;
  while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos)
    if (!fill(deadline)) return take(buffer_.size());
  headEnd += 4;

  // Framing from the header fields, names compared without regard to case.
  std::string lower = buffer_.substr(0, headEnd);
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  int status = lower.size() > 12 ? std::atoi(lower.c_str() + 9) : 0;
  if (head || (status >= 100 && status < 200) || status == 204 || status == 304) return take(headEnd);

  if (auto cl = lower.find("\r\ncontent-length:"); cl != std::string::npos) {
    std::size_t length = std::strtoul(lower.c_str() + cl + 17, nullptr, 10);
    while (buffer_.size() < headEnd + length)
      if (!fill(deadline)) return take(buffer_.size());
    return take(headEnd + length);
  }
  if (lower.find("\r\ntransfer-encoding: chunked\r\n") != std::string::npos) {
    std::size_t pos = headEnd;
    for (;;) {
      std::size_t lineEnd;
      while ((lineEnd = buffer_.find("\r\n", pos)) == std::string::npos)
        if (!fill(deadline)) return take(buffer_.size());
      std::size_t size = std::strtoul(buffer_.c_str() + pos, nullptr, 16);
      if (size == 0) {
        // The last chunk: trailer lines (none expected) up to the empty line.
        std::size_t end;
        while ((end = buffer_.find("\r\n\r\n", lineEnd)) == std::string::npos)
          if (!fill(deadline)) return take(buffer_.size());
        return take(end + 4);
      }
      pos = lineEnd + 2 + size + 2;
      while (buffer_.size() < pos)
        if (!fill(deadline)) return take(buffer_.size());
    }
  }
  // No framing: the body runs to the close.
  while (fill(deadline)) {
  }
  return take(buffer_.size());
}

std::string Connection::readUntilClose(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (fill(deadline)) {
  }
  return std::exchange(buffer_, {});
}

// Normalisation

namespace {

bool isDigit(char ch) { return ch >= '0' && ch <= '9'; }

// Whether text begins with the form's shape (see like).
bool hasForm(std::string_view text, std::string_view form) {
  return text.size() >= form.size() && like(text.substr(0, form.size()), form);
}

bool oneOf(std::string_view word, std::string_view words) {
  for (std::size_t i = 0; i + 3 <= words.size(); i += 4)
    if (words.substr(i, 3) == word) return true;
  return false;
}

// "Sun, 06 Nov 1994 08:49:37 GMT", exactly.
bool isImfFixdate(std::string_view v) {
  return v.size() == 29 && oneOf(v.substr(0, 3), "Mon Tue Wed Thu Fri Sat Sun") && hasForm(v.substr(3), ", ## ") &&
         oneOf(v.substr(8, 3), "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec") &&
         hasForm(v.substr(11), " #### ##:##:## GMT");
}

constexpr std::string_view timeForm = "####/##/## - ##:##:##";
constexpr std::string_view stampForm = "####/##/## ##:##:##";

// The length of digits at the start of text.
std::size_t digits(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && isDigit(text[n])) ++n;
  return n;
}

// Whether text is a latency: "0s", a number with ns, µs, ms or s, or hours
// and minutes in front of the seconds ("1h0m5s", "1m30s").
bool isLatency(std::string_view t) {
  bool larger = false;
  for (char unit : {'h', 'm'}) {
    std::size_t n = digits(t);
    if (n > 0 && n < t.size() && t[n] == unit && (n + 1 == t.size() || t[n + 1] != 's')) {
      t.remove_prefix(n + 1);
      larger = true;
    }
  }
  std::size_t n = digits(t);
  if (n == 0) return false;
  t.remove_prefix(n);
  if (!t.empty() && t[0] == '.') {
    n = digits(t.substr(1));
    if (n == 0) return false;
    t.remove_prefix(n + 1);
  }
  if (larger) return t == "s";
  return t == "s" || t == "ms" || t == "ns" || t == "\xc2\xb5s";
}

}  // namespace

std::string normalizeDate(std::string_view response) {
  static constexpr std::string_view field = "\r\nDate: ";
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t at = response.find(field, pos);
    std::size_t end = at == std::string_view::npos ? at : response.find("\r\n", at + field.size());
    if (end == std::string_view::npos) break;
    std::size_t valueStart = at + field.size();
    std::string_view value = response.substr(valueStart, end - valueStart);
    out.append(response.substr(pos, valueStart - pos));
    out.append(isImfFixdate(value) ? "<date>" : value);
    pos = end;
  }
  out.append(response.substr(pos));
  return out;
}

std::string normalizeLog(std::string_view text) {
  static constexpr std::string_view tag = "[STILE] ";
  std::string out;
  std::size_t pos = 0;
  for (std::size_t at; (at = text.find(tag, pos)) != std::string_view::npos;) {
    std::size_t from = at + tag.size();
    out.append(text.substr(pos, from - pos));
    pos = from;
    // The rest of this line: time, " |", the status part, "| ", the latency
    // right-aligned in 13 characters, " | ".
    std::string_view rest = text.substr(from, text.find('\n', from) - from);
    if (!hasForm(rest, timeForm) || !rest.substr(timeForm.size()).starts_with(" |")) continue;
    std::size_t statusEnd = rest.find("| ", timeForm.size() + 2);
    if (statusEnd == std::string_view::npos) continue;
    std::size_t latencyStart = statusEnd + 2;
    std::size_t latencyEnd = rest.find(" | ", latencyStart);
    if (latencyEnd == std::string_view::npos) continue;
    std::string_view padded = rest.substr(latencyStart, latencyEnd - latencyStart);
    std::size_t padding = std::min(padded.find_first_not_of(' '), padded.size());
    std::string_view latency = padded.substr(padding);
    std::size_t width = characters(latency);
    if (!isLatency(latency) || (padding + width != 13 && (padding != 0 || width < 13))) continue;
    out += "<time>";
    out.append(rest.substr(timeForm.size(), latencyStart - timeForm.size()));
    out += "<latency>";
    pos = from + latencyEnd;
  }
  out.append(text.substr(pos));
  return out;
}

std::size_t reportHead(std::string_view text) {
  static constexpr std::string_view lead = "\n\n\x1b[31m";
  static constexpr std::string_view recovery = " [Recovery] ";
  static constexpr std::string_view recovered = " panic recovered:\n";
  std::string_view t = text;
  if (!t.starts_with(lead)) return 0;
  t.remove_prefix(lead.size());
  if (!hasForm(t, stampForm)) return 0;
  t.remove_prefix(stampForm.size());
  if (!t.starts_with(recovery)) return 0;
  t.remove_prefix(recovery.size());
  if (!hasForm(t, timeForm)) return 0;
  t.remove_prefix(timeForm.size());
  if (!t.starts_with(recovered)) return 0;
  return text.size() - t.size() + recovered.size();
}

std::size_t countLogLines(std::string_view out) {
  std::size_t n = 0;
  for (std::size_t at = out.find("[STILE] "); at != std::string_view::npos; at = out.find("[STILE] ", at + 1)) ++n;
  return n;
}

std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl = text.find('\n'); nl != std::string_view::npos; nl = text.find('\n', start)) {
    out.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

std::string unstamped(std::string_view line) {
  if (!hasForm(line, stampForm) || line.substr(stampForm.size(), 1) != " ") return {};
  return std::string(line.substr(stampForm.size() + 1));
}

}  // namespace stile::test
