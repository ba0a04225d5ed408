#pragma once
// The tasks that serve the local interface's connections.

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace web {

// Runs each task (one connection with its keep-alive requests) on a thread of
// its own: an idle thread takes it, else a new thread is started, up to
// `maxThreads`; only beyond that does a task wait for a thread. Threads idle
// for `idleLife` end. So idle keep-alive connections and slow actions never
// hold up a new connection while fewer than `maxThreads` are open.
// enqueue and shutdown may be called from any thread; shutdown runs the tasks
// still queued and returns when every thread has ended.
class TaskPool : public httplib::TaskQueue {
 public:
  TaskPool(std::size_t maxThreads, std::chrono::milliseconds idleLife);
  ~TaskPool() override;
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void enqueue(std::function<void()> fn) override;
  void shutdown() override;

  // The number of threads now alive.
  std::size_t threads() const;

 private:
  struct Shared;
  static void run(std::shared_ptr<Shared> s);
  std::shared_ptr<Shared> shared_;
};

}  // namespace web
