// One attempt of a run. A preview is one FFmpeg. A live attempt is the
// capture FFmpeg, which lives as long as the attempt, and one relay FFmpeg
// after another for as long as the server keeps failing: the encoder
// forwards the capture's copy of the stream to the current relay. Each
// FFmpeg has a watcher of its own that ends it when it stops making progress.

#include "engine/run.h"

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "app/app.h"
#include "engine/args.h"
#include "engine/control.h"
#include "engine/forward.h"
#include "engine/monitor.h"
#include "engine/preview.h"
#include "media/modes.h"
#include "site/api.h"
#include "util/fd_reader.h"
#include "util/fs.h"
#include "util/platform.h"
#include "util/process.h"
#include "util/text.h"
#include "util/thread_annotations.h"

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

// The end signal of one FFmpeg process, closed once it has been waited for,
// and the time of its last progress. Waits on it can also end at a stop
// request.
struct ProcessEnd {
  util::Mutex m;
  util::CondVar cv;
  bool closed GUARDED_BY(m) = false;
  std::optional<Clock::time_point> progressAt GUARDED_BY(m);  // the last frame count that moved
  bool stalled GUARDED_BY(m) = false;                         // the watcher ended FFmpeg for a stall

  void close() EXCLUDES(m) {
    {
      util::MutexLock l(m);
      closed = true;
    }
    cv.notifyAll();
  }

  void progressed() EXCLUDES(m) {
    util::MutexLock l(m);
    progressAt = Clock::now();
  }
};

// Watches one FFmpeg until it has ended: kills it when it has made no
// progress for `limit` (before its first progress, for `limit` plus
// `firstAllowance` from `begun`). When `stop` is requested it asks FFmpeg to
// quit (when `askToQuit`; a relay instead finishes at the end of its input)
// and kills it when it is still there kQuitGrace later. Wakes only at its
// deadlines, never per line.
void watchProcess(std::stop_token stop, std::shared_ptr<ProcessEnd> end,
                  std::shared_ptr<util::ChildProcess> child, Clock::time_point begun, Clock::duration limit,
                  Clock::duration firstAllowance, bool askToQuit) {
  util::MutexLock l(end->m);
  auto due = [&]() REQUIRES(end->m) {
    return end->progressAt ? *end->progressAt + limit : begun + limit + firstAllowance;
  };
  auto closed = [&]() REQUIRES(end->m) { return end->closed; };
  for (;;) {
    if (end->cv.waitUntil(end->m, stop, due(), closed)) return;
    if (stop.stop_requested()) break;
    // Progress since the wait began moves the deadline on.
    if (Clock::now() >= due()) {
      end->stalled = true;
      l.unlock();
      child->kill();
      return;
    }
  }
  l.unlock();
  if (askToQuit) (void)child->writeStdin(kQuitRequest);
  l.lock();
  if (end->cv.waitFor(end->m, kQuitGrace, closed)) return;
  l.unlock();
  child->kill();
}

bool isCurrent(app::App& a, std::uint64_t run) {
  util::MutexLock l(a.mu);
  return a.runId == run;
}

// Reads FFmpeg's standard error to its end, a line at a time, into the App
// and `st`; moving frame counts are progress for the watcher.
void readStderr(app::App& a, std::uint64_t run, FFmpegRole role, const SecretMask& mask,
                util::ChildProcess& child, ProcessEnd& end, MonitorState& st) {
  util::FdReader reader(child.stderrFd(), kStderrBuffer);
  std::string line;
  for (;;) {
    const auto outcome = reader.readLine(line, kStderrMaxLine, true);
    if (outcome == util::FdReader::Outcome::Ok) {
      const std::int64_t before = st.frame;
      if (handleStderrLine(a, run, role, line, mask, st) == LineAction::kill) child.kill();
      if (st.frame > before) end.progressed();
      continue;
    }
    // FFmpeg stalls when nobody reads its standard error: after an overlong
    // line the rest is read and thrown away.
    if (outcome == util::FdReader::Outcome::TooLong) reader.drain();
    break;
  }
}

bool stalledOut(ProcessEnd& end) {
  util::MutexLock l(end.m);
  return end.stalled;
}

// The settings copy of an attempt, with its backup path decided (the folder
// made) and its capture options filled in.
app::Config prepare(app::App& a, app::Mode mode, std::string& backupPath) {
  app::Config copy;
  {
    util::MutexLock l(a.mu);
    copy = a.cfg;
  }
  if (mode == app::Mode::Live && copy.Backup && !util::makeDirs(a.backupDir, 0755)) {
    backupPath = (std::filesystem::path(a.backupDir) / backupFileName(std::time(nullptr))).string();
  }
  copy.capOpts = media::cameraOptions(a, copy);
  return copy;
}

// A file's size as the log gives it: "812 KB", "1.4 GB"; "size unknown"
// when it cannot be read (the file was never made).
std::string sizeText(const std::string& path) {
  std::error_code ec;
  const std::uintmax_t bytes = std::filesystem::file_size(path, ec);
  if (ec) return "size unknown";
  const double kb = static_cast<double>(bytes) / 1000;
  if (kb < 1000) return util::format("%.0f KB", kb);
  if (kb < 1000'000) return util::format("%.1f MB", kb / 1000);
  return util::format("%.1f GB", kb / 1000'000);
}

// Starts FFmpeg for a run that is still the current one; fails with the
// masked text when it could not be started; nullptr when the run is no longer
// current (Stop has given up on it).
util::Result<std::shared_ptr<util::ChildProcess>> startFor(app::App& a, std::uint64_t run,
                                                           const std::vector<std::string>& args,
                                                           const util::ChildOptions& options,
                                                           const SecretMask& mask) {
  if (!isCurrent(a, run)) return std::shared_ptr<util::ChildProcess>();
  auto started = util::ChildProcess::start(a.ffmpeg, args, options);
  if (!started) return util::Error(mask.apply(started.error().text));
  std::shared_ptr<util::ChildProcess> child = std::move(started.value());
  if (!isCurrent(a, run)) {
    child->kill();
    child->wait();
    return std::shared_ptr<util::ChildProcess>();
  }
  return child;
}

// The result of an attempt whose FFmpeg has ended.
AttemptResult resultOf(app::App& a, ProcessEnd& end, const MonitorState& st) {
  if (stalledOut(end)) {
    const std::string why = "no progress for " + formatDuration(a.stallLimit);
    a.logf("ffmpeg made %s: ended it", why.c_str());
    return {st.produced, why, true};
  }
  return {st.produced, st.lastError, false};
}

AttemptResult runPreview(app::App& a, std::stop_token cancel, app::Mode mode, bool plain, std::uint64_t run) {
  std::string backupPath;
  const app::Config copy = prepare(a, mode, backupPath);
  const std::vector<std::string> args = buildArgs(a.platform, mode, plain, backupPath, copy);

  auto started = startFor(a, run, args, {}, SecretMask());
  if (!started) return {false, started.error().text};
  if (!*started) return {false, ""};
  std::shared_ptr<util::ChildProcess> child = std::move(*started);

  setRunPhase(a, run, app::Phase::Starting, "");
  auto end = std::make_shared<ProcessEnd>();
  MonitorState st;
  try {
    std::thread(watchProcess, cancel, end, child, Clock::now(), a.stallLimit, Clock::duration::zero(), true)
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
  readStderr(a, run, FFmpegRole::whole, SecretMask(), *child, *end, st);
  child->wait();
  end->close();
  return resultOf(a, *end, st);
}

// What the relays of one live attempt share with it.
struct RelayRun {
  app::App& a;
  std::uint64_t run;
  app::Config settings;          // the attempt's settings copy
  app::serverCfg sc;             // the stream configuration of the next relay
  CopyForwarder& copy;           // hands the copy to the current relay
  std::stop_token stop;          // the run stops or the capture FFmpeg has ended
  std::stop_source& endCapture;  // asks the capture FFmpeg to quit
  bool notPaired = false;        // the site no longer knows this encoder
  bool toldMode = false;         // the log says that the site's "mode" was left out
};

// The stream configuration again after a relay has failed: the site may hand
// out a new target or passphrase. An unusable answer is shown and asked again
// kUnusableWait later. False when the relays are to end: the run stops, or
// the site answered errNotPaired (the capture FFmpeg is then asked to quit,
// and the supervisor ends the run).
bool refetch(RelayRun& r) {
  for (;;) {
    auto fetched = site::fetchConfig(r.a);
    if (r.stop.stop_requested()) return false;
    if (!fetched && fetched.error().sameAs(site::errNotPaired())) {
      r.notPaired = true;
      r.endCapture.request_stop();
      return false;
    }
    if (auto why = unusableReason(fetched)) {
      setRunPhase(r.a, r.run, app::Phase::Reconnecting, fetched ? SecretMask(*fetched).apply(*why) : *why);
      noteRetry(r.a, r.run, kUnusableWait);
      if (!sleepCtx(r.stop, kUnusableWait)) return false;
      continue;
    }
    r.sc = std::move(*fetched);
    return true;
  }
}

// Runs relay after relay until the attempt ends. Each relay reads the copy
// from a key frame on; Running means that one is sending. When a relay
// fails, the phase is Reconnecting with the sentence for its error, the
// configuration is fetched again and the next relay starts after the pause
// of retryPause, while the capture FFmpeg goes on.
void relayLoop(RelayRun& r) {
  int failures = 0;  // relays in a row that failed without sending
  for (;;) {
    if (r.stop.stop_requested()) return;
    const SecretMask mask(r.sc);
    if (!r.toldMode && !r.sc.viaRTMP && !r.sc.SRT.empty() && callerOnly(r.sc.SRT).hadMode) {
      r.toldMode = true;
      r.a.logf("the site's SRT address names a mode: left out, the encoder always calls");
    }
    const auto t0 = Clock::now();
    MonitorState st;
    std::string failure;
    bool stalled = false;
    auto started = startFor(r.a, r.run, relayArgs(r.settings, r.sc), {}, mask);
    if (started && *started) {
      const std::shared_ptr<util::ChildProcess>& relay = *started;
      r.copy.attach(relay->releaseStdin());
      auto end = std::make_shared<ProcessEnd>();
      try {
        // Before its first frame a relay waits for a key frame and connects.
        std::thread(watchProcess, r.stop, end, relay, t0, r.a.stallLimit, Clock::duration(kConnectAllowance),
                    false)
            .detach();
      } catch (const std::exception& e) {
        relay->kill();
        failure = std::string("ffmpeg could not be watched: ") + e.what();
      }
      readStderr(r.a, r.run, FFmpegRole::relay, mask, *relay, *end, st);
      relay->wait();
      end->close();
      stalled = stalledOut(*end);
    } else if (started) {
      return;  // the run is no longer current
    } else {
      failure = started.error().text;
    }
    // A relay that read the end of its input ended with the attempt.
    if (r.stop.stop_requested() || r.copy.ended()) return;

    std::string err = failure.empty() ? relayError(st) : failure;
    if (stalled) {
      err = "no progress for " + formatDuration(r.a.stallLimit);
      r.a.logf("ffmpeg relay made %s: ended it", err.c_str());
    }
    r.a.logf("ffmpeg relay stopped after %s: %s", formatDuration(Clock::now() - t0).c_str(), err.c_str());
    setRunPhase(r.a, r.run, app::Phase::Reconnecting, stalled ? kStalledSentence : friendly(err));
    failures = st.produced ? 1 : failures + 1;
    if (!refetch(r)) return;
    noteRetry(r.a, r.run, retryPause(failures));
    if (!sleepCtx(r.stop, retryPause(failures))) return;
  }
}

AttemptResult runLive(app::App& a, std::stop_token cancel, bool plain, const app::serverCfg& sc,
                      std::uint64_t run) {
  std::string backupPath;
  const app::Config copy = prepare(a, app::Mode::Live, backupPath);
  const std::vector<std::string> args = buildArgs(a.platform, app::Mode::Live, plain, backupPath, copy);

  auto started = startFor(a, run, args, {.extraOutputs = 1}, SecretMask(sc));
  if (!started) return {false, started.error().text};
  if (!*started) return {false, ""};
  std::shared_ptr<util::ChildProcess> capture = std::move(*started);
  if (!backupPath.empty()) a.logf("backup file started: %s", backupPath.c_str());
  BackupWatch backup(a, run, backupPath);

  setRunPhase(a, run, app::Phase::Starting, "");
  // The capture FFmpeg quits when the run stops or the site no longer knows
  // the encoder; the relays end when the run stops or the capture has ended.
  std::stop_source endCapture, endRelays;
  std::stop_callback onCancel(cancel, [&] {
    endCapture.request_stop();
    endRelays.request_stop();
  });
  auto end = std::make_shared<ProcessEnd>();
  MonitorState st;
  CopyForwarder forward(capture->extraFd(0));
  RelayRun relays{a, run, copy, sc, forward, endRelays.get_token(), endCapture};
  std::thread forwarding, relaying;
  try {
    std::thread(watchProcess, endCapture.get_token(), end, capture, Clock::now(), a.stallLimit,
                Clock::duration::zero(), true)
        .detach();
    std::thread([self = a.shared_from_this(), capture, run] {
      readPreview(*self, capture->stdoutFd(), run);
    }).detach();
    forwarding = std::thread([&forward] { forward.run(); });
    relaying = std::thread([&relays] { relayLoop(relays); });
  } catch (const std::exception& e) {
    capture->kill();
    st.lastError = std::string("ffmpeg could not be watched: ") + e.what();
  }

  readStderr(a, run, FFmpegRole::capture, SecretMask(sc), *capture, *end, st);
  capture->wait();
  end->close();
  if (!backupPath.empty())
    a.logf("backup file finished: %s (%s)", backupPath.c_str(), sizeText(backupPath).c_str());
  backup.finish();
  endRelays.request_stop();
  // The forwarder ends once the copy has ended and the relay has its end;
  // the relay ends at the end of its input, or is killed kQuitGrace after.
  if (forwarding.joinable()) forwarding.join();
  if (relaying.joinable()) relaying.join();
  AttemptResult res = resultOf(a, *end, st);
  res.notPaired = relays.notPaired;
  return res;
}

}  // namespace

AttemptResult runOnce(app::App& a, std::stop_token cancel, app::Mode mode, bool plain,
                      const app::serverCfg& sc, std::uint64_t run) {
  if (mode == app::Mode::Live) return runLive(a, cancel, plain, sc, run);
  return runPreview(a, cancel, mode, plain, run);
}

}  // namespace engine
