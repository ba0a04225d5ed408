#pragma once
// Clang thread-safety annotations, a mutex they understand and a condition
// variable that waits on it. With other compilers the annotations vanish and
// Mutex is a plain std::mutex. Every mutex of the encoder is a Mutex, with
// GUARDED_BY on what it guards; the clang build fails on a violation.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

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
// The waits themselves are not analysed: the standard wait lets the mutex go
// and takes it again where the analysis cannot see it.
class CondVar {
 public:
  void notifyOne() { cv_.notify_one(); }
  void notifyAll() { cv_.notify_all(); }

  // Until `done` holds.
  template <class Pred>
  void wait(Mutex& mu, Pred done) REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    cv_.wait(mu, done);
  }
  // Until `done` holds or `span` has passed; what `done` says at the end.
  template <class Rep, class Period, class Pred>
  bool waitFor(Mutex& mu, std::chrono::duration<Rep, Period> span, Pred done)
      REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    return cv_.wait_for(mu, span, done);
  }
  // As waitFor, and also ends when `stop` is requested.
  template <class Rep, class Period, class Pred>
  bool waitFor(Mutex& mu, std::stop_token stop, std::chrono::duration<Rep, Period> span, Pred done)
      REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    return cv_.wait_for(mu, stop, span, done);
  }
  // Until `done` holds, the time `at` has come or `stop` is requested; what
  // `done` says at the end.
  template <class Clock, class Duration, class Pred>
  bool waitUntil(Mutex& mu, std::stop_token stop, std::chrono::time_point<Clock, Duration> at, Pred done)
      REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    return cv_.wait_until(mu, stop, at, done);
  }

 private:
  std::condition_variable_any cv_;
};

}  // namespace util
