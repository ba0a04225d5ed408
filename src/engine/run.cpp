// One FFmpeg attempt: start, stop watcher, standard-error monitor.

#include "engine/run.h"

#include <condition_variable>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "app/app.h"
#include "engine/args.h"
#include "engine/control.h"
#include "engine/monitor.h"
#include "engine/preview.h"
#include "media/modes.h"
#include "util/fd_reader.h"
#include "util/fs.h"
#include "util/platform.h"
#include "util/process.h"

namespace engine {

using Clock = std::chrono::steady_clock;

std::string backupFileName(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char name[64];
  std::strftime(name, sizeof name, "%Y-%m-%d_%H-%M-%S.ts", &tm);
  return name;
}

namespace {

// The attempt's end signal, closed once FFmpeg has been waited for, and the
// time of its last progress. Waits on it can also end at the run's
// cancellation.
struct attemptEnd {
  std::mutex m;
  std::condition_variable_any cv;
  bool closed = false;
  std::optional<Clock::time_point> progressAt;  // the last frame count that moved
  bool stalled = false;                         // the watcher ended FFmpeg for a stall

  void close() {
    {
      std::lock_guard<std::mutex> l(m);
      closed = true;
    }
    cv.notify_all();
  }

  void progressed() {
    std::lock_guard<std::mutex> l(m);
    progressAt = Clock::now();
  }
};

// Watches one FFmpeg until the attempt ends: kills it when it has made no
// progress for `limit` (before its first progress, for `limit` plus
// `firstAllowance` from `begun`); asks it to quit when the run is cancelled
// and kills it when it is still there kQuitGrace later. Wakes only at its
// deadlines, never per line.
void watchAttempt(std::stop_token cancel, std::shared_ptr<attemptEnd> end,
                  std::shared_ptr<util::ChildProcess> child, Clock::time_point begun, Clock::duration limit,
                  Clock::duration firstAllowance) {
  std::unique_lock<std::mutex> l(end->m);
  auto due = [&] { return end->progressAt ? *end->progressAt + limit : begun + limit + firstAllowance; };
  for (;;) {
    if (end->cv.wait_until(l, cancel, due(), [&] { return end->closed; })) return;
    if (cancel.stop_requested()) break;
    // Progress since the wait began moves the deadline on.
    if (Clock::now() >= due()) {
      end->stalled = true;
      l.unlock();
      child->kill();
      return;
    }
  }
  l.unlock();
  (void)child->writeStdin(kQuitRequest);
  l.lock();
  if (end->cv.wait_for(l, kQuitGrace, [&] { return end->closed; })) return;
  l.unlock();
  child->kill();
}

bool isCurrent(app::App& a, std::uint64_t run) {
  util::MutexLock l(a.mu);
  return a.runId == run;
}

}  // namespace

attemptResult runOnce(app::App& a, std::stop_token cancel, const std::string& mode, bool plain,
                      const app::serverCfg& sc, std::uint64_t run) {
  const secretMask mask(sc);

  app::Config copy;
  {
    util::MutexLock l(a.mu);
    copy = a.cfg;
  }
  std::string backupPath;
  if (mode == "live" && copy.Backup && !util::makeDirs(a.backupDir, 0755)) {
    backupPath = (std::filesystem::path(a.backupDir) / backupFileName(std::time(nullptr))).string();
  }
  copy.capOpts = media::cameraOptions(a, copy);
  const std::vector<std::string> args = buildArgs(a.platform, mode, plain, backupPath, copy, sc);

  // A run that Stop has already given up on starts nothing any more.
  if (!isCurrent(a, run)) return {};
  auto started = util::ChildProcess::start(a.ffmpeg, args);
  if (!started) return {false, mask.apply(started.error().text)};
  std::shared_ptr<util::ChildProcess> child = std::move(started.value());
  if (!isCurrent(a, run)) {
    child->kill();
    child->wait();
    return {};
  }

  setRunPhase(a, run, "starting", "");
  auto end = std::make_shared<attemptEnd>();
  monitorState st;
  const Clock::duration limit = a.stallLimit;
  try {
    std::thread(watchAttempt, cancel, end, child, Clock::now(), limit,
                mode == "live" ? Clock::duration(kConnectAllowance) : Clock::duration::zero())
        .detach();
    // The reader holds the child so that its output pipe stays open until
    // it has finished reading.
    std::thread([self = a.shared_from_this(), child, run] {
      readPreview(*self, child->stdoutFd(), run);
    }).detach();
  } catch (const std::exception& e) {
    // Without its watcher or its reader FFmpeg cannot be stopped or would
    // stall: end it now.
    child->kill();
    st.lastError = std::string("ffmpeg could not be watched: ") + e.what();
  }

  util::FdReader reader(child->stderrFd(), kStderrBuffer);
  std::string line;
  for (;;) {
    const auto outcome = reader.readLine(line, kStderrMaxLine, true);
    if (outcome == util::FdReader::Outcome::Ok) {
      const std::int64_t before = st.frame;
      if (handleStderrLine(a, run, line, mask, st) == lineAction::kill) child->kill();
      if (st.frame > before) end->progressed();
      continue;
    }
    // FFmpeg stalls when nobody reads its standard error: after an overlong
    // line the rest is read and thrown away.
    if (outcome == util::FdReader::Outcome::TooLong) reader.drain();
    break;
  }
  child->wait();
  end->close();
  bool stalled = false;
  {
    std::lock_guard<std::mutex> l(end->m);
    stalled = end->stalled;
  }
  if (stalled) {
    const std::string why = "no progress for " + formatDuration(limit);
    a.logf("ffmpeg made %s: ended it", why.c_str());
    return {st.produced, why, true};
  }
  return {st.produced, st.lastError, false};
}

}  // namespace engine
