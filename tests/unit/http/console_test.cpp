#include "http/console.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace stile::http {
namespace {

constexpr int writers = 4;
constexpr int linesEach = 150;

// Line i of writer w: "w i " and a filling of a length that varies from a few
// bytes to well over what a pipe takes in one write, then a line end.
std::string line(int w, int i) {
  std::string text = std::to_string(w) + " " + std::to_string(i) + " ";
  text.append(static_cast<std::size_t>((i * 997) % 9000), static_cast<char>('a' + (w + i) % 26));
  return text + "\n";
}

// Standard output a non-blocking pipe, small and drained slowly, written to by
// several threads at once: every line arrives whole, and each writer's lines
// in the order written.
TEST(Console, FullNonBlockingStdoutKeepsLinesWholeAndInOrder) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child's own standard output is the pipe; the test's stays as it is.
    ::close(fds[0]);
    if (::dup2(fds[1], STDOUT_FILENO) < 0) ::_exit(2);
    ::close(fds[1]);
    ::fcntl(STDOUT_FILENO, F_SETFL, ::fcntl(STDOUT_FILENO, F_GETFL) | O_NONBLOCK);
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w)
      threads.emplace_back([w, &failed] {
        for (int i = 0; i < linesEach; ++i)
          if (!writeOut(line(w, i))) failed = true;
      });
    for (auto& t : threads) t.join();
    ::_exit(failed ? 1 : 0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[1024];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got.append(buf, static_cast<std::size_t>(n));
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a write failed";

  int next[writers] = {};
  std::size_t pos = 0, bad = 0;
  while (pos < got.size() && bad < 5) {
    std::size_t end = got.find('\n', pos);
    std::string text = got.substr(pos, end == std::string::npos ? std::string::npos : end + 1 - pos);
    pos = end == std::string::npos ? got.size() : end + 1;
    int w = text[0] - '0';
    if (w < 0 || w >= writers || next[w] >= linesEach || text != line(w, next[w])) {
      ADD_FAILURE() << "unexpected line: " << text.substr(0, 40) << "... (" << text.size() << " bytes)";
      ++bad;
      continue;
    }
    ++next[w];
  }
  for (int w = 0; w < writers; ++w) EXPECT_EQ(next[w], linesEach) << "writer " << w;
}

}  // namespace
}  // namespace stile::http
