#pragma once
// A run of the encoder as its tasks hold it, and the one rule of its writes
// into the App: a run writes only while it is the App's current run. Once
// Stop has ended it, or has given up waiting for it, nothing of it is
// written any more.

#include <cstdint>

#include "app/app.h"
#include "util/cancel.h"
#include "util/thread_annotations.h"

namespace engine {

// One run: the App it writes into, the id Start gave it (App::runId) and the
// token that fires when it is to stop. A copy is the same run; a task that
// outlives its caller keeps a copy of its own, beside a hold on the App.
// Never changes: safe from any task.
struct RunHandle {
  RunHandle(app::App& app, std::uint64_t id, util::Cancel stop = {});

  app::App& app;
  const std::uint64_t id;
  const util::Cancel stop;

  // True while this is the App's current run; it may end at any moment
  // after.
  bool current() const EXCLUDES(app.mu);
};

// Holds the App's lock for the life of the scope and tells whether the run
// is still the current one. Every write of a run into the App is made under
// one, and only while it tells true:
//   CurrentRun l(run);
//   if (!l) return;
//   run.app.phase = ...;
class SCOPED_CAPABILITY CurrentRun {
 public:
  explicit CurrentRun(const RunHandle& run) ACQUIRE(run.app.mu);
  ~CurrentRun() RELEASE();
  CurrentRun(const CurrentRun&) = delete;
  CurrentRun& operator=(const CurrentRun&) = delete;

  // True while the run is the App's current run.
  explicit operator bool() const { return current_; }

 private:
  util::Mutex& mu_;
  bool current_ = false;
};

}  // namespace engine
