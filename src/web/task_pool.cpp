#include "web/task_pool.h"

#include <deque>
#include <thread>

#include "util/thread_annotations.h"

namespace web {

// Shared by the pool and its threads, so that a thread that is just ending
// never touches a pool that has been destroyed.
struct TaskPool::Shared {
  Shared(std::size_t most, std::chrono::milliseconds life)
      : maxThreads(most > 0 ? most : 1), idleLife(life) {}

  const std::size_t maxThreads;
  const std::chrono::milliseconds idleLife;
  util::Mutex m;
  util::CondVar work;  // a task was queued, or the pool is stopping
  util::CondVar gone;  // a thread ended
  std::deque<std::function<void()>> tasks GUARDED_BY(m);
  std::size_t threads GUARDED_BY(m) = 0;
  std::size_t idle GUARDED_BY(m) = 0;  // threads waiting for a task
  bool stopping GUARDED_BY(m) = false;
};

TaskPool::TaskPool(std::size_t maxThreads, std::chrono::milliseconds idleLife)
    : shared_(std::make_shared<Shared>(maxThreads, idleLife)) {}

TaskPool::~TaskPool() { shutdown(); }

void TaskPool::enqueue(std::function<void()> fn) {
  Shared& s = *shared_;
  util::MutexLock lock(s.m);
  s.tasks.push_back(std::move(fn));
  // Each idle thread takes one task; start a thread for every task beyond.
  if (s.tasks.size() > s.idle && s.threads < s.maxThreads) {
    s.threads++;
    std::thread(run, shared_).detach();
  } else {
    s.work.notifyOne();
  }
}

void TaskPool::shutdown() {
  Shared& s = *shared_;
  util::MutexLock lock(s.m);
  s.stopping = true;
  s.work.notifyAll();
  s.gone.wait(s.m, [&]() REQUIRES(s.m) { return s.threads == 0; });
}

std::size_t TaskPool::threads() const {
  Shared& s = *shared_;
  util::MutexLock lock(s.m);
  return s.threads;
}

void TaskPool::run(std::shared_ptr<Shared> shared) {
  Shared& s = *shared;
  util::MutexLock lock(s.m);
  for (;;) {
    if (s.tasks.empty()) {
      if (s.stopping) break;
      s.idle++;
      const bool woken =
          s.work.waitFor(s.m, s.idleLife, [&]() REQUIRES(s.m) { return !s.tasks.empty() || s.stopping; });
      s.idle--;
      if (!woken) break;  // idle too long
      continue;
    }
    std::function<void()> task = std::move(s.tasks.front());
    s.tasks.pop_front();
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
  }
  s.threads--;
  s.gone.notifyAll();
}

}  // namespace web
