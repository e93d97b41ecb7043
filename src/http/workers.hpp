#pragma once

#include <cstddef>
#include <memory>

namespace stile::http {

// A piece of work that runs on a thread of its own.
class Task {
 public:
  virtual ~Task() = default;
  virtual void run() = 0;
};

// At most this many finished threads wait for more work; any beyond exit.
constexpr std::size_t maxIdleThreads = 256;

// Runs the task on an idle thread, or on a new one when none is idle, and
// returns at once. Returns 0, or the error number when no thread can be
// started; the task is then destroyed without running.
int runOnThread(std::unique_ptr<Task> task);

// The number of threads waiting for work.
std::size_t idleThreads();

}  // namespace stile::http
