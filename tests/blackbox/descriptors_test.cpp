// The service out of file descriptors: each failed accept is logged with its
// growing delay, and serving resumes once descriptors are free again. Out of
// threads: each connection that gets none is closed and logged, and serving
// resumes once a thread is free.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/service.hpp"

namespace stile::test {
namespace {

// The stderr lines without their "YYYY/MM/DD HH:MM:SS " stamps; a line
// without a stamp of that form is kept whole, so a comparison shows it.
std::vector<std::string> unstampedLines(const std::string& text) {
  std::vector<std::string> out;
  for (const std::string& line : lines(text)) {
    std::string rest = unstamped(line);
    out.push_back(rest.empty() ? line : rest);
  }
  return out;
}

TEST(Descriptors, AcceptRetriesUntilDescriptorsAreFree) {
  isolateNetwork();
  Workdir dir;
  Service svc(dir, {.mode = "release", .args = {"-c", "ulimit -n 24 && exec \"$0\"", LOGIN_SERVICE_BINARY},
                    .binary = "/bin/sh"});
  ASSERT_TRUE(svc.waitReady());

  // Keep-alive connections, each answered, until the service has no
  // descriptor left for the next one.
  std::vector<std::unique_ptr<Connection>> held;
  for (int i = 0; i < 40 && svc.err().find("retrying in 40ms") == std::string::npos; ++i) {
    auto c = std::make_unique<Connection>();
    c->send("GET /held HTTP/1.1\r\nHost: x\r\n\r\n");
    if (c->readResponse(false, std::chrono::milliseconds(300)).empty()) {
      held.push_back(std::move(c));
      break;  // this one waits in the backlog
    }
    held.push_back(std::move(c));
  }
  for (int i = 0; i < 200 && svc.err().find("retrying in 40ms") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::unique_ptr<Connection> waiting = std::move(held.back());
  held.pop_back();

  // Free the descriptors: the waiting connection is accepted and served.
  held.clear();
  EXPECT_EQ(normalizeDate(waiting->readResponse()), notFound);
  Connection fresh;
  fresh.send("GET /fresh HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(normalizeDate(fresh.readResponse()), notFound);

  std::vector<std::string> lines = unstampedLines(svc.err());
  const char* delays[] = {"5ms", "10ms", "20ms", "40ms"};
  ASSERT_GE(lines.size(), 4u) << svc.err();
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(lines[i], std::string("http: Accept error: accept tcp 127.0.0.1:8080: accept4: too many open files; "
                                    "retrying in ") + delays[i]);
  }
}

// A child group of the pids cgroup controller, removed when the owner goes
// (after the processes in it have ended).
class PidsGroup {
 public:
  static constexpr const char* root = "/sys/fs/cgroup/pids";
  static bool available() { return ::access((std::string(root) + "/cgroup.procs").c_str(), W_OK) == 0; }

  PidsGroup() {
    static std::atomic<int> serial{0};
    path_ = std::string(root) + "/stile-blackbox-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
    if (::mkdir(path_.c_str(), 0755) != 0) {
      ADD_FAILURE() << "mkdir " << path_ << ": " << std::strerror(errno);
      path_.clear();
    }
  }
  ~PidsGroup() {
    // The kernel lets a group go only once its last task has been reaped.
    for (int i = 0; !path_.empty() && ::rmdir(path_.c_str()) != 0 && errno == EBUSY && i < 100; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  PidsGroup(const PidsGroup&) = delete;
  PidsGroup& operator=(const PidsGroup&) = delete;

  bool add(pid_t pid) const { return write("cgroup.procs", std::to_string(pid)); }
  bool limit(long tasks) const { return write("pids.max", std::to_string(tasks)); }
  long current() const {
    std::ifstream in(path_ + "/pids.current");
    long n = -1;
    in >> n;
    return n;
  }

 private:
  bool write(const char* file, const std::string& value) const {
    int fd = ::open((path_ + "/" + file).c_str(), O_WRONLY | O_CLOEXEC);
    bool ok = fd >= 0 && ::write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
    if (!ok) ADD_FAILURE() << "cannot write " << value << " to " << path_ << "/" << file << ": " << std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return ok;
  }

  std::string path_;
};

// Whether a fresh client's GET is answered within the wait; one that is not
// must have been closed unanswered.
bool served(std::chrono::milliseconds wait) {
  Connection c;
  c.send("GET /probe HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string answer = c.readResponse(false, wait);
  if (!answer.empty()) {
    EXPECT_EQ(normalizeDate(answer), notFound);
    return true;
  }
  EXPECT_TRUE(c.closedByPeer()) << "neither answered nor closed";
  return false;
}

TEST(Descriptors, ConnectionWithoutThreadIsClosedAndLogged) {
  if (!PidsGroup::available()) GTEST_SKIP() << "no pids cgroup controller at " << PidsGroup::root;
  isolateNetwork();
  Workdir dir;
  PidsGroup group;
  Service svc(dir, {.mode = "release"});
  ASSERT_TRUE(svc.waitReady());
  ASSERT_TRUE(group.add(svc.pid()));

  // One connection held open keeps its thread busy; then no thread more may
  // be made.
  Connection held;
  held.send("GET /held HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(normalizeDate(held.readResponse()), notFound);
  ASSERT_TRUE(group.limit(group.current()));

  // Idle threads, if any, serve the first clients; the next is closed.
  bool refused = false;
  for (int i = 0; i < 5 && !refused; ++i) refused = !served(std::chrono::milliseconds(1000));
  ASSERT_TRUE(refused) << svc.err();

  // The held connection's thread, once free, serves the next client.
  held.shutdownWrite();
  EXPECT_EQ(held.readUntilClose(), "");
  bool resumed = false;
  for (int i = 0; i < 100 && !resumed; ++i) {
    resumed = served(std::chrono::milliseconds(1000));
    if (!resumed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(resumed);
  EXPECT_FALSE(svc.waitExit(std::chrono::milliseconds(100)).ended);

  std::vector<std::string> lines = unstampedLines(svc.err());
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) EXPECT_EQ(line, "http: cannot serve connection: resource temporarily unavailable");
}

}  // namespace
}  // namespace stile::test
