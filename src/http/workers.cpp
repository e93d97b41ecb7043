#include "http/workers.hpp"

#include <condition_variable>
#include <malloc.h>
#include <mutex>
#include <pthread.h>
#include <vector>

namespace stile::http {
namespace {

// Connection threads call SQLite, which recurses on what the database file
// holds (symbolic links in its path, nested expressions, compound selects) up
// to its default limits; those fit in the system's usual 8 MiB. The size is
// fixed, so that a small stack limit of the shell does not shrink it, and
// only the pages a thread touches are ever resident.
constexpr std::size_t threadStack = 8 * 1024 * 1024;

// Starting a thread costs far more than handing work to one that waits, so a
// thread that has finished its task waits for the next.
struct Worker {
  std::condition_variable wake;
  std::unique_ptr<Task> task;
};

std::mutex poolLock;
std::vector<Worker*>& idle() {
  static auto* list = new std::vector<Worker*>();  // never destroyed: threads may outlive exit
  return *list;
}

// A forked child has none of the parent's threads, so none of them is idle
// there.
void lockPool() { poolLock.lock(); }
void unlockPool() { poolLock.unlock(); }
void forgetIdle() {
  idle().clear();
  poolLock.unlock();
}
// Memory that a connection gives back must leave the process, or a client's
// long heads stay resident on its thread's arena. Fixed thresholds stop glibc
// from raising the mmap threshold after each large free: blocks of 128 KiB and
// more come from mmap and go back whole, and an arena gives back a free top of
// 64 KiB or more at once.
[[maybe_unused]] const bool mallocTuned = [] {
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  mallopt(M_TRIM_THRESHOLD, 64 * 1024);
  mallopt(M_TOP_PAD, 0);
  return true;
}();

[[maybe_unused]] const bool forkHandled = [] {
  pthread_atfork(lockPool, unlockPool, forgetIdle);
  return true;
}();

void* workerMain(void* arg) {
  std::unique_ptr<Task> task(static_cast<Task*>(arg));
  Worker self;
  for (;;) {
    task->run();
    task.reset();
    std::unique_lock lock(poolLock);
    if (idle().size() >= maxIdleThreads) break;
    idle().push_back(&self);
    self.wake.wait(lock, [&] { return self.task != nullptr; });
    task = std::move(self.task);
  }
  return nullptr;
}

}  // namespace

int runOnThread(std::unique_ptr<Task> task) {
  {
    std::lock_guard lock(poolLock);
    if (!idle().empty()) {
      Worker* w = idle().back();
      idle().pop_back();
      w->task = std::move(task);
      w->wake.notify_one();
      return 0;
    }
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, threadStack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  Task* raw = task.release();
  int rc = pthread_create(&thread, &attr, workerMain, raw);
  pthread_attr_destroy(&attr);
  if (rc != 0) delete raw;
  return rc;
}

std::size_t idleThreads() {
  std::lock_guard lock(poolLock);
  return idle().size();
}

}  // namespace stile::http
