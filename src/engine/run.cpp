// One attempt of a run. A preview is one FFmpeg. A live attempt is the
// capture FFmpeg, which lives as long as the attempt, and beside it one
// connection to the site after another for as long as the site keeps
// failing: over SRT the encoder's own senders (libsrt), over RTMP a relay
// FFmpeg per rendition. The encoder forwards the capture's copy of each
// rendition to the current connection and writes the backup from the main
// one. Each FFmpeg has a watcher of its own that ends it when it stops making
// progress; an SRT connection is judged once a second from its figures.

#include "engine/run.h"

#include <atomic>
#include <cmath>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "app/app.h"
#include "engine/args.h"
#include "engine/backup_writer.h"
#include "engine/control.h"
#include "engine/forward.h"
#include "engine/link_watch.h"
#include "engine/monitor.h"
#include "engine/preview.h"
#include "engine/splicing_sender.h"
#include "engine/srt_sender.h"
#include "media/modes.h"
#include "media/quality.h"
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
void watchProcess(const util::Cancel& stop, std::shared_ptr<ProcessEnd> end,
                  std::shared_ptr<util::ChildProcess> child, Clock::time_point begun, Clock::duration limit,
                  Clock::duration firstAllowance, bool askToQuit) {
  util::MutexLock l(end->m);
  auto due = [&]() REQUIRES(end->m) {
    return end->progressAt ? *end->progressAt + limit : begun + limit + firstAllowance;
  };
  auto closed = [&]() REQUIRES(end->m) { return end->closed; };
  for (;;) {
    if (end->cv.waitUntil(end->m, stop, due(), closed)) return;
    if (stop.cancelled()) break;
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

// Reads FFmpeg's standard error to its end, a line at a time, into the App
// and `st`; moving frame counts are progress for the watcher.
void readStderr(const RunHandle& run, FFmpegRole role, const SecretMask& mask, util::ChildProcess& child,
                ProcessEnd& end, MonitorState& st) {
  util::FdReader reader(child.stderrFd(), kStderrBuffer);
  std::string line;
  for (;;) {
    const auto outcome = reader.readLine(line, kStderrMaxLine, true);
    if (outcome == util::FdReader::Outcome::Ok) {
      const std::int64_t before = st.frame;
      if (handleStderrLine(run, role, line, mask, st) == LineAction::kill) child.kill();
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

// The settings copy of an attempt, with its capture options filled in.
app::Config prepare(app::App& a) {
  app::Config copy;
  {
    util::MutexLock l(a.mu);
    copy = a.cfg;
  }
  copy.capOpts = media::cameraOptions(a, copy);
  return copy;
}

// A file's size as the log gives it: "812 KB", "1.4 GB".
std::string sizeText(std::uint64_t bytes) {
  const double kb = static_cast<double>(bytes) / 1000;
  if (kb < 1000) return util::format("%.0f KB", kb);
  if (kb < 1000'000) return util::format("%.1f MB", kb / 1000);
  return util::format("%.1f GB", kb / 1000'000);
}

// Starts FFmpeg for a run that is still the current one; fails with the
// masked text when it could not be started; nullptr when the run is no longer
// current (Stop has given up on it).
util::Result<std::shared_ptr<util::ChildProcess>> startFor(const RunHandle& run,
                                                           const std::vector<std::string>& args,
                                                           const util::ChildOptions& options,
                                                           const SecretMask& mask) {
  if (!run.current()) return std::shared_ptr<util::ChildProcess>();
  auto started = util::ChildProcess::start(run.app.ffmpeg, args, options);
  if (!started) return util::Error(mask.apply(started.error().text));
  std::shared_ptr<util::ChildProcess> child = std::move(started.value());
  if (!run.current()) {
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

AttemptResult runPreview(const RunHandle& run, app::Mode mode, bool plain) {
  app::App& a = run.app;
  const app::Config copy = prepare(a);
  const std::vector<std::string> args = buildArgs(a.platform, mode, plain, "", copy);

  auto started = startFor(run, args, {}, SecretMask());
  if (!started) return {false, started.error().text};
  if (!*started) return {false, ""};
  std::shared_ptr<util::ChildProcess> child = std::move(*started);

  setRunPhase(run, app::Phase::Starting, "");
  auto end = std::make_shared<ProcessEnd>();
  MonitorState st;
  try {
    std::thread(watchProcess, run.stop, end, child, Clock::now(), a.stallLimit, Clock::duration::zero(), true)
        .detach();
    // The reader holds the child so that its output pipe stays open until
    // it has finished reading, and a copy of the run with a hold on its App,
    // as it may outlive this attempt.
    std::thread([self = a.shared_from_this(), child, run] { readPreview(run, child->stdoutFd()); }).detach();
  } catch (const std::exception& e) {
    // Without its watcher or its reader FFmpeg cannot be stopped or would
    // stall: end it now.
    child->kill();
    st.lastError = std::string("ffmpeg could not be watched: ") + e.what();
  }
  readStderr(run, FFmpegRole::whole, SecretMask(), *child, *end, st);
  child->wait();
  end->close();
  return resultOf(a, *end, st);
}

// What the connections of one live attempt share with it.
struct LiveAttempt {
  app::App& a;  // the run's App, for the log and the fixed settings
  const RunHandle& run;
  app::Config settings;                         // the attempt's settings copy
  app::serverCfg sc;                            // the stream configuration of the next connection
  std::vector<CopyForwarder*> copies{};         // the main rendition's copy, then the lower one's
  std::vector<double> streamKbps{};             // the expected rate of each copy
  std::vector<app::SendingState> renditions{};  // what each copy carries
  // The copies with a connection of their own: the main one, and the lower
  // one when the extra rendition is on (else the lower copy, when there is
  // one, only serves the main connection's step down).
  std::size_t connections = 1;
  // Over SRT the main connection steps down to the lower copy while the
  // upload is short; `lower` while it does, from one connection to the next.
  bool adapt = false;
  bool lower = false;
  util::Cancel stop;             // the run stops or the capture FFmpeg has ended
  util::Cancel endCapture;       // asks the capture FFmpeg to quit
  bool notPaired = false;        // the site no longer knows this encoder
  std::set<std::string> told{};  // warnings about the site's addresses already logged
};

// How one connection ended.
struct ConnectionEnd {
  std::string error{};     // for the log
  std::string sentence{};  // for the user; friendly(error) when empty
  bool sent = false;       // the site acknowledged some of the stream
  bool over = false;       // the attempt has ended, or the run is no longer current
};

// The rate of a rendition's copy as sent: its picture and sound plus the
// transport stream's own share.
double copyKbps(const media::quality& q, double audioKbps) {
  return (static_cast<double>(q.kbps) + audioKbps) * 1.1;
}

// The size of a rendition's picture, "1280x720": `height` lines, as wide as
// the camera's shape makes it (the scale filter keeps it, rounded to even);
// a camera whose size is not known is taken as 16:9, the test picture's.
std::string pictureSize(const app::Config& cfg, std::int64_t height) {
  double aspect = 16.0 / 9;
  for (std::size_t i = 0; i + 1 < cfg.capOpts.size(); i++) {
    long long w = 0, h = 0;
    if (cfg.capOpts[i] != "-video_size") continue;
    const std::vector<std::string> parts = util::split(cfg.capOpts[i + 1], 'x');
    if (parts.size() == 2 && util::parseInt64(parts[0], &w) && util::parseInt64(parts[1], &h) && w > 0 &&
        h > 0) {
      aspect = static_cast<double>(w) / static_cast<double>(h);
    }
  }
  const auto width = 2 * std::llround(static_cast<double>(height) * aspect / 2);
  return util::format("%lldx%lld", static_cast<long long>(width), static_cast<long long>(height));
}

// Writes the connection's figures (nullopt: none) and, for a connection
// that moved, the progress; logs the end of an outage. Only while `run` is
// current.
void publishLink(const RunHandle& run, std::optional<app::NetworkState> state, bool moved,
                 const std::string* slow, std::optional<app::SendingState> sending = std::nullopt) {
  std::optional<std::chrono::steady_clock::duration> outage;
  {
    CurrentRun l(run);
    if (!l) return;
    run.app.sending = state ? std::move(sending) : std::nullopt;
    run.app.network = std::move(state);
    if (moved) outage = markSendingLocked(run.app);
    // While the stream moves, the message is the upload's, if any.
    if (slow != nullptr && run.app.phase == app::Phase::Running) run.app.message = *slow;
  }
  if (outage) run.app.logf("running again after an outage of %s", formatDuration(*outage).c_str());
}

// Logs when the too-slow sentence begins and when it ends: `told` is the
// sentence of the second before, `now` this second's ("" for none).
void tellSlow(app::App& a, std::string& told, const std::string& now) {
  if (now.empty() != told.empty()) {
    if (now.empty()) {
      a.logf("the upload carries the stream again");
    } else {
      a.logf("upload too slow: %s", now.c_str());
    }
  }
  told = now;
}

// The site's heartbeat answers in a row that said it gets nothing, while
// `run` is current (else 0).
int quietBeatsOf(const RunHandle& run) {
  CurrentRun l(run);
  return l ? run.app.quietBeats : 0;
}

// A new connection of `run` sends by `transport`, encrypted or not.
void setTransport(const RunHandle& run, const char* transport, bool unencrypted) {
  CurrentRun l(run);
  if (!l) return;
  run.app.transport = transport;
  run.app.unencrypted = unencrypted;
  run.app.quietBeats = 0;
  run.app.siteReports = false;
}

// Waits, at most kQuitGrace, until every copy has been handed on to its end.
void awaitCopiesFinished(const LiveAttempt& r) {
  const auto until = Clock::now() + kQuitGrace;
  for (CopyForwarder* c : r.copies) {
    while (!c->finished() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// One connection over SRT: a sender per rendition, inside the encoder, so no
// secret is on a command line. Watched once a second: a site that
// acknowledges nothing, or that says three times in a row that it gets no
// stream, ends the connection; an upload too slow for the stream is told
// while the run goes on.
ConnectionEnd sendOverSrt(LiveAttempt& r) {
  std::vector<std::shared_ptr<SrtSender>> senders;
  bool unencrypted = false;
  for (std::size_t i = 0; i < r.connections; i++) {
    auto target = parseSrtTarget(r.sc.SRT, r.sc.Passphrase, i == 0 ? "" : extraSuffix(r.settings));
    if (!target) return {target.error().text, kBadAddress, false};
    if (target->passphrase.empty()) unencrypted = true;
    for (const std::string& w : target->warnings) {
      if (r.told.insert(w).second) r.a.logf("%s", w.c_str());
    }
    senders.push_back(
        std::make_shared<SrtSender>(std::move(*target), static_cast<std::int64_t>(r.streamKbps[i] * 1000)));
  }
  // Each connection lingers for the site's latency: all at once.
  auto closeAll = [&] {
    std::vector<std::thread> closing;
    for (std::size_t i = 1; i < senders.size(); i++) {
      try {
        closing.emplace_back([s = senders[i]] { s->close(); });
      } catch (const std::exception&) {
        senders[i]->close();
      }
    }
    senders[0]->close();
    for (auto& t : closing) t.join();
  };
  {
    // Opening may take the connection time-out; a Stop ends it at once.
    const util::OnCancel onStop(r.stop, [&] {
      for (auto& s : senders) s->interrupt();
    });
    for (auto& s : senders) {
      if (auto err = s->open()) {
        closeAll();
        if (r.stop.cancelled()) return {.over = true};
        return {err->text, "", false};
      }
    }
  }
  setTransport(r.run, "SRT", unencrypted);
  if (unencrypted) r.a.logf("%s", kUnencryptedSrt);
  // With adaptive quality the main connection takes a splice of both
  // copies; the lower copy also goes to its own connection when the extra
  // rendition is on.
  std::shared_ptr<SplicingSender> splice;
  // The main connection is paced for the rendition it carries.
  const auto paceFor = [&](bool lower) {
    return senders[0]->setStreamRate(static_cast<std::int64_t>(r.streamKbps[lower ? 1 : 0] * 1000));
  };
  if (r.adapt) {
    splice = std::make_shared<SplicingSender>(senders[0], r.lower ? 1 : 0);
    if (r.lower) (void)paceFor(true);
    r.copies[0]->attach(splice->input(0));
    std::shared_ptr<Sender> lowerInput = splice->input(1);
    if (senders.size() > 1) {
      lowerInput =
          std::make_shared<FanOutSender>(std::vector<std::shared_ptr<Sender>>{senders[1], lowerInput});
    }
    r.copies[1]->attach(lowerInput);
  } else {
    for (std::size_t i = 0; i < senders.size(); i++) r.copies[i]->attach(senders[i]);
  }

  SrtWatch watch(Clock::now(), r.streamKbps[0]);
  QualityStep step(r.streamKbps[0], r.lower);
  int sent = splice ? splice->sending() : 0;  // the copy on the main connection, as last told
  // Only what this connection lost counts, from its first second on (the
  // copy's start at a key frame leaves out the rest of the sound frames
  // begun before it).
  std::optional<std::uint64_t> droppedBefore;
  ConnectionEnd end;
  std::string toldSlow;
  for (;;) {
    if (!sleepCtx(r.stop, std::chrono::seconds(1))) break;
    std::optional<std::string> failed;
    for (CopyForwarder* c : r.copies) {
      if (!failed) failed = c->senderError();
    }
    if (failed) {
      end.error = *failed;
      break;
    }
    const NetworkFigures figures = senders[0]->figures();
    LinkVerdict v = watch.judge(figures, quietBeatsOf(r.run), Clock::now());
    if (v.moved) end.sent = true;
    if (splice) {
      if (const auto change = step.judge(v, figures.bandwidthKbps, Clock::now())) {
        r.lower = change->lower;
        splice->want(r.lower ? 1 : 0);
        if (auto err = paceFor(r.lower)) r.a.logf("%s", err->text.c_str());
        const app::SendingState& to = r.renditions[r.lower ? 1 : 0];
        r.a.logf("%s (%s): changing to the %s rendition, %s at %lld kbit/s, at the next key frame",
                 r.lower ? "the upload is short" : "the upload has room again", change->why.c_str(),
                 r.lower ? "lower" : "full", to.Size.c_str(), static_cast<long long>(to.Kbps));
      }
      if (const int now = splice->sending(); now != sent) {
        sent = now;
        watch.renditionChanged();
        r.a.logf("now sending the %s rendition, %s", sent == 1 ? "lower" : "full",
                 r.renditions[static_cast<std::size_t>(sent)].Size.c_str());
      }
    }
    if (!droppedBefore) droppedBefore = r.copies[0]->dropped();
    v.state.droppedCopy += r.copies[0]->dropped() - *droppedBefore;
    // The sentence follows the rates; the log tells when it begins and ends.
    tellSlow(r.a, toldSlow, v.slow);
    // While the lower rendition carries the show, the sentence says so;
    // when even it does not fit, the upload's own.
    const app::SendingState& carried = r.renditions[static_cast<std::size_t>(sent)];
    std::string sentence = toldSlow;
    if (sentence.empty() && sent == 1) sentence = lowerSentence(carried.Size);
    publishLink(r.run, v.state, v.moved, &sentence, carried);
    if (v.restart) {
      end.error = *v.restart;
      end.sentence = v.restartSentence;
      break;
    }
  }
  if (r.stop.cancelled()) {
    // At the end of the attempt the copies are sent to their last packet
    // before the connections linger and close.
    end.over = true;
    awaitCopiesFinished(r);
  } else {
    // Told at once: closing a connection that failed waits a while for
    // acknowledgements that may never come.
    setRunPhase(r.run, app::Phase::Reconnecting,
                end.sentence.empty() ? friendly(SecretMask(r.sc).apply(end.error)) : end.sentence);
  }
  for (CopyForwarder* c : r.copies) c->attach(std::shared_ptr<Sender>());
  closeAll();
  publishLink(r.run, std::nullopt, false, nullptr);
  return end;
}

// One connection over RTMP: a relay FFmpeg per rendition, each reading its
// copy on its standard input. The first to end ends the others.
ConnectionEnd sendOverRtmp(LiveAttempt& r) {
  const SecretMask mask(r.sc);
  const std::string main = rtmpAddress(r.sc);
  // Over RTMPS the site's certificate is checked; without trusted
  // certificates to check it by, nothing is sent.
  std::string caFile;
  if (isRtmps(main)) {
    auto found = util::trustedCertificates();
    if (!found) return {kNoTrustedCertificates, kNoTrustSentence, false};
    caFile = *found;
  }
  const auto t0 = Clock::now();
  std::vector<std::shared_ptr<util::ChildProcess>> relays;
  auto killAll = [&] {
    for (auto& p : relays) p->kill();
  };
  for (std::size_t i = 0; i < r.connections; i++) {
    const std::string address = i == 0 ? main : main + "_" + extraSuffix(r.settings);
    auto started = startFor(r.run, relayArgs(address, caFile), {}, mask);
    if (!started || !*started) {
      killAll();
      for (auto& p : relays) p->wait();
      if (!started) return {started.error().text, "", false};
      return {.over = true};  // the run is no longer current
    }
    relays.push_back(*started);
    r.copies[i]->attach(relays.back()->releaseStdin());
  }
  setTransport(r.run, "RTMP", false);

  // Every relay's standard error is read to its end; the main one's
  // progress is the run's. The first relay to end ends the others.
  std::vector<MonitorState> states(relays.size());
  std::vector<std::shared_ptr<ProcessEnd>> ends;
  util::Cancel endTicker;
  std::string failure;
  // Why the site's answers ended the relays (as they would end an SRT
  // connection); the ticker's alone until it has been joined.
  std::optional<std::string> quiet;
  // The extra rendition's relay was ended for a short upload: its end is
  // not a failure of the connection.
  std::atomic<bool> extraGivenUp{false};
  std::vector<std::thread> readers;
  std::thread ticker;
  try {
    for (std::size_t i = 0; i < relays.size(); i++) {
      ends.push_back(std::make_shared<ProcessEnd>());
      // Before its first frame a relay waits for a key frame and connects.
      std::thread(watchProcess, r.stop, ends[i], relays[i], t0, r.a.stallLimit,
                  Clock::duration(kConnectAllowance), false)
          .detach();
    }
    for (std::size_t i = 1; i < relays.size(); i++) {
      readers.emplace_back([&, i] {
        readStderr(r.run, FFmpegRole::extraRelay, mask, *relays[i], *ends[i], states[i]);
        if (!extraGivenUp) relays[0]->kill();
      });
    }
    // The relay's backlog and what the copy lost, once a second.
    ticker = std::thread([&, stop = endTicker] {
      auto lostSoFar = [&] {
        std::uint64_t lost = 0;
        for (CopyForwarder* c : r.copies) lost += c->dropped();
        return lost;
      };
      const std::uint64_t before = lostSoFar();
      std::uint64_t dropped = before;
      RelayWatch watch(r.streamKbps[0], r.settings.Adapt && relays.size() > 1);
      std::uint64_t handed = r.copies[0]->handed();
      auto at = Clock::now();
      std::string toldSlow;
      while (sleepCtx(stop, std::chrono::seconds(1))) {
        app::NetworkState n;
        std::uint64_t backlog = 0;
        for (CopyForwarder* c : r.copies) backlog += c->backlog();
        const std::uint64_t lost = lostSoFar();
        const auto now = Clock::now();
        const double ms = std::chrono::duration<double, std::milli>(now - at).count();
        const std::uint64_t handedNow = r.copies[0]->handed();
        const double through = ms > 0 ? static_cast<double>(handedNow - handed) * 8 / ms : 0;
        at = now;
        handed = handedNow;
        const RelayWatch::Verdict v = watch.judge(backlog, lost > dropped, through);
        n.backlogBytes = backlog;
        n.droppedCopy = lost - before;
        n.streamKbps = r.streamKbps[0];
        n.throughKbps = through;
        n.health = v.health;
        dropped = lost;
        if (v.dropExtra) {
          extraGivenUp = true;
          r.a.logf("the upload is short over rtmp: the extra rendition is no longer sent on this connection");
          r.copies[1]->detach();
        }
        tellSlow(r.a, toldSlow, v.slow);
        publishLink(r.run, n, false, &toldSlow, r.renditions[0]);
        if (!quiet && (quiet = quietReason(quietBeatsOf(r.run)))) killAll();
      }
    });
  } catch (const std::exception& e) {
    killAll();
    failure = std::string("ffmpeg could not be watched: ") + e.what();
  }
  readStderr(r.run, FFmpegRole::relay, mask, *relays[0], *ends[0], states[0]);
  killAll();
  for (auto& t : readers) t.join();
  for (std::size_t i = 0; i < relays.size(); i++) {
    relays[i]->wait();
    if (i < ends.size()) ends[i]->close();
  }
  endTicker.cancel();
  if (ticker.joinable()) ticker.join();
  publishLink(r.run, std::nullopt, false, nullptr);

  ConnectionEnd end;
  end.sent = states[0].produced;
  if (r.stop.cancelled()) {
    end.over = true;
    return end;
  }
  const bool stalled = !ends.empty() && stalledOut(*ends[0]);
  // The relay that failed first says why; the others were ended for it.
  end.error = failure;
  if (quiet) {
    end.error = *quiet;
    end.sentence = kQuietSentence;
  }
  for (const MonitorState& st : states) {
    if (end.error.empty()) end.error = relayError(st);
  }
  if (end.error.empty()) end.error = "the relay ended";
  if (stalled) {
    end.error = "no progress for " + formatDuration(r.a.stallLimit);
    end.sentence = kStalledSentence;
    r.a.logf("ffmpeg relay made %s: ended it", end.error.c_str());
  }
  return end;
}

// Runs connection after connection until the attempt ends: over SRT when
// the site offers it, else over RTMP. When one fails, the phase is
// Reconnecting with its sentence, the configuration is fetched again and
// the next one begins after the pause of retryPause, while the capture
// FFmpeg goes on.
void connectionLoop(LiveAttempt& r) {
  int failures = 0;  // connections in a row that failed without sending
  for (;;) {
    if (r.stop.cancelled()) return;
    const auto t0 = Clock::now();
    const bool srt = usesSrt(r.sc);
    const ConnectionEnd end = srt ? sendOverSrt(r) : sendOverRtmp(r);
    bool over = end.over || r.stop.cancelled();
    for (CopyForwarder* c : r.copies) over = over || c->ended();
    if (over) return;

    const std::string err = SecretMask(r.sc).apply(end.error);
    r.a.logf("%s stopped after %s: %s", srt ? "srt connection" : "ffmpeg relay",
             formatDuration(Clock::now() - t0).c_str(), err.c_str());
    setRunPhase(r.run, app::Phase::Reconnecting, end.sentence.empty() ? friendly(err) : end.sentence);
    failures = end.sent ? 1 : failures + 1;
    const Fetched f = fetchUsable(r.run, r.stop, r.sc);
    if (f == Fetched::NotPaired) {
      r.notPaired = true;
      r.endCapture.cancel();
    }
    if (f != Fetched::Usable) return;
    noteRetry(r.run, retryPause(failures));
    if (!sleepCtx(r.stop, retryPause(failures))) return;
  }
}

AttemptResult runLive(const RunHandle& run, bool plain, const app::serverCfg& sc) {
  app::App& a = run.app;
  app::Config copy = prepare(a);
  // Adaptive quality needs the lower rendition beside the main one; only
  // SRT can change renditions on one connection.
  copy.stepDown = copy.Adapt && usesSrt(sc);
  // The encoder writes the backup itself, from the main rendition's copy,
  // so that a full disk or a lost folder is noticed and survived.
  const std::vector<std::string> args = buildArgs(a.platform, app::Mode::Live, plain, "", copy);
  const std::size_t renditions = copy.Extra || copy.stepDown ? 2 : 1;

  auto started = startFor(run, args, {.extraOutputs = renditions}, SecretMask(sc));
  if (!started) return {false, started.error().text};
  if (!*started) return {false, ""};
  std::shared_ptr<util::ChildProcess> capture = std::move(*started);
  std::unique_ptr<BackupWriter> backup;
  if (copy.Backup) {
    backup = std::make_unique<BackupWriter>(
        a.backupDir, [] { return backupFileName(std::time(nullptr)); },
        [&a](const std::string& line) { a.logf("%s", line.c_str()); });
  }

  setRunPhase(run, app::Phase::Starting, "");
  // The capture FFmpeg quits when the run stops or the site no longer knows
  // the encoder; the connections end when the run stops or the capture has
  // ended.
  const util::Cancel endCapture = run.stop.child();
  const util::Cancel endConnections = run.stop.child();
  auto end = std::make_shared<ProcessEnd>();
  MonitorState st;
  std::vector<std::unique_ptr<CopyForwarder>> forwarders;
  LiveAttempt live{.a = a,
                   .run = run,
                   .settings = copy,
                   .sc = sc,
                   .connections = copy.Extra ? 2u : 1u,
                   .adapt = copy.stepDown,
                   .stop = endConnections,
                   .endCapture = endCapture};
  for (std::size_t i = 0; i < renditions; i++) {
    std::function<void(std::string_view)> tap;
    if (i == 0 && backup) tap = [w = backup.get()](std::string_view piece) { w->feed(piece); };
    forwarders.push_back(std::make_unique<CopyForwarder>(capture->extraFd(i), std::move(tap)));
    live.copies.push_back(forwarders.back().get());
    const media::quality q = i == 0 ? media::qualities(copy.Quality) : media::extraQualities(copy.Quality);
    live.streamKbps.push_back(copyKbps(q, i == 0 ? kMainAudioKbps : kExtraAudioKbps));
    live.renditions.push_back({pictureSize(copy, q.height), q.kbps, i == 1});
  }
  std::vector<std::thread> forwarding;
  std::thread connecting, backupTicker;
  util::Cancel endBackupTicker;
  try {
    if (backup) {
      backupTicker = std::thread([&run, w = backup.get(), stop = endBackupTicker] {
        while (sleepCtx(stop, std::chrono::seconds(1))) backupProgress(run, w->status());
      });
    }
    std::thread(watchProcess, endCapture, end, capture, Clock::now(), a.stallLimit, Clock::duration::zero(),
                true)
        .detach();
    // The reader keeps a copy of the run and a hold on its App: it may
    // outlive this attempt.
    std::thread([self = a.shared_from_this(), capture, run] {
      readPreview(run, capture->stdoutFd());
    }).detach();
    for (auto& f : forwarders) forwarding.emplace_back([fw = f.get()] { fw->run(); });
    connecting = std::thread([&live] { connectionLoop(live); });
  } catch (const std::exception& e) {
    capture->kill();
    st.lastError = std::string("ffmpeg could not be watched: ") + e.what();
  }

  readStderr(run, FFmpegRole::capture, SecretMask(sc), *capture, *end, st);
  capture->wait();
  end->close();
  endConnections.cancel();
  // The forwarders end once the copies have ended and the relays or senders
  // have had them; a relay ends at the end of its input, or is killed
  // kQuitGrace after; a sender lingers a bounded time.
  for (auto& t : forwarding) t.join();
  endBackupTicker.cancel();
  if (backupTicker.joinable()) backupTicker.join();
  if (backup) {
    for (const BackupFile& f : backup->finish()) {
      a.logf("backup file finished: %s (%s)", f.path.c_str(), sizeText(f.bytes).c_str());
      backupFinished(run, f.path, static_cast<std::int64_t>(f.bytes));
    }
  }
  if (connecting.joinable()) connecting.join();
  AttemptResult res = resultOf(a, *end, st);
  res.notPaired = live.notPaired;
  return res;
}

}  // namespace

AttemptResult runOnce(const RunHandle& run, app::Mode mode, bool plain, const app::serverCfg& sc) {
  if (mode == app::Mode::Live) return runLive(run, plain, sc);
  return runPreview(run, mode, plain);
}

}  // namespace engine
