#include "util/cancel.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include "util/thread_annotations.h"

namespace util {

struct Cancel::State {
  Mutex m;
  CondVar ran;  // the running callback has returned
  // Set under m; read without it by cancelled().
  std::atomic<bool> cancelled{false};
  std::vector<OnCancel*> waiting GUARDED_BY(m);  // registered, not yet run
  OnCancel* running GUARDED_BY(m) = nullptr;
  std::thread::id runner GUARDED_BY(m);  // the thread that cancelled
  // A child's registration with its parent; set once when the child is made.
  std::unique_ptr<OnCancel> parent;
};

Cancel::Cancel() : s_(std::make_shared<State>()) {}

Cancel::Cancel(std::shared_ptr<State> s) : s_(std::move(s)) {}

Cancel Cancel::child() const {
  Cancel c;
  std::weak_ptr<State> weak = c.s_;
  c.s_->parent = std::make_unique<OnCancel>(*this, [weak] {
    if (auto s = weak.lock()) Cancel(std::move(s)).cancel();
  });
  return c;
}

void Cancel::cancel() const {
  const std::shared_ptr<State> s = s_;  // a callback may end this handle
  MutexLock l(s->m);
  if (s->cancelled) return;
  s->cancelled = true;
  s->runner = std::this_thread::get_id();
  while (!s->waiting.empty()) {
    OnCancel* c = s->waiting.front();
    s->waiting.erase(s->waiting.begin());
    s->running = c;
    l.unlock();
    c->fn_();
    l.lock();
    s->running = nullptr;
    s->ran.notifyAll();
  }
}

bool Cancel::cancelled() const { return s_->cancelled; }

bool Cancel::sleepFor(std::chrono::steady_clock::duration span) const {
  if (cancelled()) return false;
  Mutex m;
  CondVar cv;
  MutexLock l(m);
  cv.waitFor(m, *this, span, [] { return false; });
  return !cancelled();
}

OnCancel::OnCancel(const Cancel& cancel, std::function<void()> fn) : s_(cancel.s_), fn_(std::move(fn)) {
  {
    MutexLock l(s_->m);
    if (!s_->cancelled) {
      s_->waiting.push_back(this);
      return;
    }
  }
  fn_();
}

OnCancel::~OnCancel() {
  MutexLock l(s_->m);
  auto it = std::find(s_->waiting.begin(), s_->waiting.end(), this);
  if (it != s_->waiting.end()) {
    s_->waiting.erase(it);
    return;
  }
  // Running on the cancelling thread: wait for it, unless that is this one
  // (the callback ends its own registration).
  if (s_->runner == std::this_thread::get_id()) return;
  s_->ran.wait(s_->m, [this]() REQUIRES(s_->m) { return s_->running != this; });
}

// The cancellable waits of CondVar: cancelling takes the condition variable's
// inner lock before it wakes it, and a wait asks the cancellation under that
// lock before it sleeps, so a cancel is never missed between the two.
CondVar::CancelWake::CancelWake(CondVar& cv, const Cancel& cancel)
    : on_(std::make_unique<OnCancel>(cancel, [&cv] { cv.notifyAll(); })) {}

CondVar::CancelWake::~CancelWake() = default;

bool CondVar::sleep(Mutex& mu, const Cancel* cancel, const Clock::time_point* at) {
  std::unique_lock<std::mutex> inner(inner_);
  if (cancel && cancel->cancelled()) return false;
  if (at && Clock::now() >= *at) return false;
  mu.unlock();
  if (at) {
    cv_.wait_until(inner, *at);
  } else {
    cv_.wait(inner);
  }
  inner.unlock();
  mu.lock();
  return true;
}

}  // namespace util
