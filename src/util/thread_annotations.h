#pragma once
// Clang thread-safety annotations, a mutex they understand and a condition
// variable that waits on it. With other compilers the annotations vanish and
// Mutex is a plain std::mutex. Every mutex of the encoder is a Mutex, with
// GUARDED_BY on what it guards; the clang build fails on a violation.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#if defined(__clang__)
#define TS_ATTR(x) __attribute__((x))
#else
#define TS_ATTR(x)
#endif

#define CAPABILITY(x) TS_ATTR(capability(x))
#define SCOPED_CAPABILITY TS_ATTR(scoped_lockable)
#define GUARDED_BY(x) TS_ATTR(guarded_by(x))
#define PT_GUARDED_BY(x) TS_ATTR(pt_guarded_by(x))
#define REQUIRES(...) TS_ATTR(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) TS_ATTR(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) TS_ATTR(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TS_ATTR(release_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS TS_ATTR(no_thread_safety_analysis)

namespace util {

class Cancel;
class OnCancel;

// A non-recursive mutex.
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }

 private:
  std::mutex m_;
};

// Holds a Mutex for the life of the scope. unlock() lets it go for a stretch
// (a call that must not run under it) and lock() takes it again.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) m_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() RELEASE() {
    m_.unlock();
    held_ = false;
  }
  void lock() ACQUIRE() {
    m_.lock();
    held_ = true;
  }

 private:
  Mutex& m_;
  bool held_ = true;
};

// A condition variable for a Mutex. Every wait names the mutex, which the
// caller holds; the mutex is let go while the wait sleeps and held again
// whenever the predicate is asked and when the wait returns. A predicate that
// reads what the mutex guards says so:
//   cv.wait(mu, [&]() REQUIRES(mu) { return done; });
// The waits themselves are not analysed: they let the mutex go and take it
// again where the analysis cannot see it. A wait given a Cancel
// (util/cancel.h) also ends when it is cancelled.
class CondVar {
 public:
  using Clock = std::chrono::steady_clock;

  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void notifyOne() {
    { std::lock_guard<std::mutex> inner(inner_); }
    cv_.notify_one();
  }
  void notifyAll() {
    { std::lock_guard<std::mutex> inner(inner_); }
    cv_.notify_all();
  }

  // Until `done` holds.
  template <class Pred>
  void wait(Mutex& mu, Pred done) REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    while (!done()) sleep(mu, nullptr, nullptr);
  }
  // Until `done` holds or `span` has passed; what `done` says at the end.
  template <class Rep, class Period, class Pred>
  bool waitFor(Mutex& mu, std::chrono::duration<Rep, Period> span, Pred done)
      REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    const Clock::time_point at = deadline(span);
    while (!done()) {
      if (!sleep(mu, nullptr, &at)) return done();
    }
    return true;
  }
  // As waitFor, and also ends when `cancel` is cancelled.
  template <class Rep, class Period, class Pred>
  bool waitFor(Mutex& mu, const Cancel& cancel, std::chrono::duration<Rep, Period> span, Pred done)
      REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    return waitUntil(mu, cancel, deadline(span), done);
  }
  // Until `done` holds, the time `at` has come or `cancel` is cancelled;
  // what `done` says at the end.
  template <class Pred>
  bool waitUntil(Mutex& mu, const Cancel& cancel, Clock::time_point at, Pred done)
      REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    const CancelWake wake(*this, cancel);
    while (!done()) {
      if (!sleep(mu, &cancel, &at)) return done();
    }
    return true;
  }

 private:
  // Wakes the condition variable when a cancellation is cancelled, for as
  // long as it lives (util/cancel.cpp).
  class CancelWake {
   public:
    CancelWake(CondVar& cv, const Cancel& cancel);
    ~CancelWake();
    CancelWake(const CancelWake&) = delete;
    CancelWake& operator=(const CancelWake&) = delete;

   private:
    std::unique_ptr<OnCancel> on_;
  };

  template <class Rep, class Period>
  static Clock::time_point deadline(std::chrono::duration<Rep, Period> span) {
    // Beyond a year counts as a year: no time point overflows.
    constexpr auto kLongest = std::chrono::hours(24 * 365);
    if (span > kLongest) return Clock::now() + kLongest;
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(span);
  }

  // Lets `mu` go and sleeps until a notify, the time `*at` (when given) or a
  // cancel of `*cancel` (when given), then takes `mu` again. False, without
  // sleeping, when the time has come or the cancel is there already.
  // Cancels and notifies take `inner_` before they wake: a sleep asks under
  // it, so none is missed.
  bool sleep(Mutex& mu, const Cancel* cancel, const Clock::time_point* at) NO_THREAD_SAFETY_ANALYSIS;

  std::mutex inner_;
  std::condition_variable cv_;
};

}  // namespace util
