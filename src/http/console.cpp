#include "http/console.hpp"

#include <csignal>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <unistd.h>

namespace stile::http {
namespace {

// A reader that went away ends the process the way an unhandled SIGPIPE
// would, even when the signal was ignored when the process started.
[[noreturn]] void dieOfBrokenPipe() {
  std::signal(SIGPIPE, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(SIGPIPE);
  _exit(128 + SIGPIPE);
}

// Waits until fd can take more bytes; false when the wait itself fails.
bool waitWritable(int fd) {
  pollfd p{fd, POLLOUT, 0};
  for (;;) {
    if (::poll(&p, 1, -1) >= 0) return true;
    if (errno != EINTR) return false;
  }
}

// One lock per stream, held for the whole text, so that the rest of a write
// cut short follows its first part with no other print in between.
std::mutex outLock;
std::mutex errLock;

bool writeFd(int fd, std::mutex& lock, std::string_view text) {
  std::lock_guard hold(lock);
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitWritable(fd)) continue;
      if (errno == EPIPE) dieOfBrokenPipe();
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::mutex loggerLock;

}  // namespace

void openStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    int null = ::open("/dev/null", O_RDWR);
    if (null < 0 || null == fd) continue;
    ::dup2(null, fd);
    ::close(null);
  }
}

bool writeOut(std::string_view text) { return writeFd(STDOUT_FILENO, outLock, text); }
bool writeErr(std::string_view text) { return writeFd(STDERR_FILENO, errLock, text); }

void logLine(std::string_view text) {
  std::lock_guard lock(loggerLock);
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line;
  line.reserve(n + text.size() + 1);
  line.append(stamp, n).append(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  writeErr(line);
}

}  // namespace stile::http
