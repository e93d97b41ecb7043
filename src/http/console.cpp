#include "http/console.hpp"

#include <csignal>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <mutex>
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

bool writeFd(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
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

bool writeOut(std::string_view text) { return writeFd(STDOUT_FILENO, text); }
bool writeErr(std::string_view text) { return writeFd(STDERR_FILENO, text); }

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
