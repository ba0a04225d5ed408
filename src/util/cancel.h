#pragma once
// The cancellation of a piece of work: one flag that goes from running to
// cancelled once, the callbacks that cancelling runs, and the waits that it
// ends.

#include <chrono>
#include <functional>
#include <memory>

namespace util {

class OnCancel;

// A handle on one cancellation; copies share it. A default-made one is new
// and not cancelled. child() gives one that is also cancelled with this one,
// so a piece of a run can end alone or with the whole run:
//   util::Cancel capture = run.child();   // ends with the run, or alone
// Thread-safe: any task may cancel, ask or wait.
class Cancel {
 public:
  Cancel();

  // A new cancellation that is cancelled when this one is (at once when it
  // already is), or by its own cancel().
  Cancel child() const;

  // Cancels: on the first call, runs the callbacks registered now (on this
  // thread, in the order they were registered) and ends every wait on it.
  // Later calls do nothing.
  void cancel() const;
  bool cancelled() const;

  // Sleeps for `span` or until cancelled; true when the whole span passed
  // without a cancel.
  bool sleepFor(std::chrono::steady_clock::duration span) const;

 private:
  friend class OnCancel;
  struct State;
  explicit Cancel(std::shared_ptr<State> s);
  std::shared_ptr<State> s_;
};

// Runs `fn` once when its cancellation is cancelled, for as long as it
// lives: at once, on the constructing thread, when it already is. The
// destructor takes it back; while `fn` runs on another thread, it waits for
// `fn` to return, so `fn` may use what the scope of the OnCancel owns (but
// must not take a lock held where the OnCancel ends).
class OnCancel {
 public:
  OnCancel(const Cancel& cancel, std::function<void()> fn);
  ~OnCancel();
  OnCancel(const OnCancel&) = delete;
  OnCancel& operator=(const OnCancel&) = delete;

 private:
  friend class Cancel;
  std::shared_ptr<Cancel::State> s_;
  std::function<void()> fn_;
};

}  // namespace util
