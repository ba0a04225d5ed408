#include "web/task_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace web {

// Shared by the pool and its threads, so that a thread that is just ending
// never touches a pool that has been destroyed.
struct TaskPool::Shared {
  std::mutex m;
  std::condition_variable work;  // a task was queued, or the pool is stopping
  std::condition_variable gone;  // a thread ended
  std::deque<std::function<void()>> tasks;
  std::size_t maxThreads = 0;
  std::chrono::milliseconds idleLife{0};
  std::size_t threads = 0;
  std::size_t idle = 0;  // threads waiting for a task
  bool stopping = false;
};

TaskPool::TaskPool(std::size_t maxThreads, std::chrono::milliseconds idleLife)
    : shared_(std::make_shared<Shared>()) {
  shared_->maxThreads = maxThreads > 0 ? maxThreads : 1;
  shared_->idleLife = idleLife;
}

TaskPool::~TaskPool() { shutdown(); }

void TaskPool::enqueue(std::function<void()> fn) {
  std::unique_lock lock(shared_->m);
  shared_->tasks.push_back(std::move(fn));
  // Each idle thread takes one task; start a thread for every task beyond.
  if (shared_->tasks.size() > shared_->idle && shared_->threads < shared_->maxThreads) {
    shared_->threads++;
    std::thread(run, shared_).detach();
  } else {
    shared_->work.notify_one();
  }
}

void TaskPool::shutdown() {
  std::unique_lock lock(shared_->m);
  shared_->stopping = true;
  shared_->work.notify_all();
  shared_->gone.wait(lock, [&] { return shared_->threads == 0; });
}

std::size_t TaskPool::threads() const {
  std::unique_lock lock(shared_->m);
  return shared_->threads;
}

void TaskPool::run(std::shared_ptr<Shared> s) {
  std::unique_lock lock(s->m);
  for (;;) {
    if (s->tasks.empty()) {
      if (s->stopping) break;
      s->idle++;
      const bool woken =
          s->work.wait_for(lock, s->idleLife, [&] { return !s->tasks.empty() || s->stopping; });
      s->idle--;
      if (!woken) break;  // idle too long
      continue;
    }
    std::function<void()> task = std::move(s->tasks.front());
    s->tasks.pop_front();
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
  }
  s->threads--;
  s->gone.notify_all();
}

}  // namespace web
