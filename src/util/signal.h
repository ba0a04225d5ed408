#pragma once
// An end signal: closed once, waited on by any number of tasks.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace util {

class Signal {
 public:
  // Closes the signal and wakes every waiter; closing twice is harmless.
  void close() {
    {
      std::lock_guard<std::mutex> l(m_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  bool closed() const {
    std::lock_guard<std::mutex> l(m_);
    return closed_;
  }
  // Waits until closed or the span has passed; true when closed.
  template <class Rep, class Period>
  bool waitFor(std::chrono::duration<Rep, Period> span) const {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, span, [this] { return closed_; });
  }
  void wait() const {
    std::unique_lock<std::mutex> l(m_);
    cv_.wait(l, [this] { return closed_; });
  }

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  bool closed_ = false;
};

using SignalPtr = std::shared_ptr<Signal>;

}  // namespace util
