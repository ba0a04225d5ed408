#pragma once
// An end signal: closed once, waited on by any number of tasks.

#include <chrono>
#include <memory>

#include "util/thread_annotations.h"

namespace util {

class Signal {
 public:
  // Closes the signal and wakes every waiter; closing twice is harmless.
  void close() EXCLUDES(m_) {
    {
      MutexLock l(m_);
      closed_ = true;
    }
    cv_.notifyAll();
  }
  bool closed() const EXCLUDES(m_) {
    MutexLock l(m_);
    return closed_;
  }
  // Waits until closed or the span has passed; true when closed.
  template <class Rep, class Period>
  bool waitFor(std::chrono::duration<Rep, Period> span) const EXCLUDES(m_) {
    MutexLock l(m_);
    return cv_.waitFor(m_, span, [this]() REQUIRES(m_) { return closed_; });
  }
  void wait() const EXCLUDES(m_) {
    MutexLock l(m_);
    cv_.wait(m_, [this]() REQUIRES(m_) { return closed_; });
  }

 private:
  mutable Mutex m_;
  mutable CondVar cv_;
  bool closed_ GUARDED_BY(m_) = false;
};

using SignalPtr = std::shared_ptr<Signal>;

}  // namespace util
