// A run and the check that it is still the App's current one.

#include "engine/run_handle.h"

#include <utility>

namespace engine {

RunHandle::RunHandle(app::App& app, std::uint64_t id, util::Cancel stop)
    : app(app), id(id), stop(std::move(stop)) {}

bool RunHandle::current() const {
  CurrentRun l(*this);
  return static_cast<bool>(l);
}

CurrentRun::CurrentRun(const RunHandle& run) : mu_(run.app.mu) {
  run.app.mu.lock();
  current_ = run.app.runId == run.id;
}

CurrentRun::~CurrentRun() { mu_.unlock(); }

}  // namespace engine
