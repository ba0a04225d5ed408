// Starting, stopping and supervising runs.

#include "engine/control.h"

#include <algorithm>
#include <exception>
#include <thread>
#include <utility>

#include "app/app.h"
#include "engine/run.h"
#include "site/api.h"
#include "util/regex.h"
#include "util/text.h"
#include "util/thread_annotations.h"
#include "util/url.h"

namespace engine {

// Starts a run on a thread of its own and keeps it going until it is stopped or the site refuses
// the pairing. Start checks and saves the choices, ends the run before it and launches supervise,
// which for a live run fetches a usable configuration and then makes one attempt after another.
// The thread changes the app's state through CurrentRun, which tells whether its run is still the
// current one, so a superseded run changes little or nothing. An outage starts in setRunPhase, is
// counted by noteRetry and ends in markSendingLocked. The remaining helpers word errors, mask
// secrets and check addresses.
std::chrono::seconds retryPause(int failures) {
  if (failures <= 2) return kRetryWait;
  std::chrono::seconds pause = kRetryWait;
  // Three failures double the wait once, four twice. The loop ends as soon as the limit is
  // reached, so a large count cannot overflow the pause; the last doubling may overshoot, which
  // the min below trims.
  for (int n = 2; n < failures && pause < kLongestRetryWait; n++) pause *= 2;
  return std::min(pause, kLongestRetryWait);
}

bool sleepCtx(const util::Cancel& cancel, std::chrono::nanoseconds span) {
  return cancel.sleepFor(std::chrono::duration_cast<std::chrono::steady_clock::duration>(span));
}

// The tests run in order and the first match wins: an error that names both a connection and a
// device gets the connection sentence. Matching uses the lower-case copy, while the sentences that
// quote the error show it as it came.
std::string friendly(const std::string& err) {
  if (err.empty()) return "The stream stopped. Trying again.";
  const std::string low = util::toLower(err);
  auto any = [&](std::initializer_list<const char*> words) {
    return std::any_of(words.begin(), words.end(), [&](const char* w) { return util::contains(low, w); });
  };
  if (any({"srt", "connection", "network", "timed out", "input/output error"})) {
    return "The connection to the server was lost. Trying again. Check the internet connection.";
  }
  if (any({"device", "dshow", "avfoundation", "video4linux", "busy"})) {
    return "The camera or microphone could not be opened. Is another program using it? (" + err + ")";
  }
  return "The stream stopped: " + err;
}

const re2::RE2& networkRe() {
  // Never destroyed: tasks that outlive main may still use it.
  static const re2::RE2* re = new re2::RE2(
      "(?i)srt|connection|connect|network|timed out|refused|resolve|unreachable|host|socket|broken pipe");
  return *re;
}

// One of the words anywhere in the text is enough, in either case. supervise asks this before it
// switches to plain mode.
bool looksLikeNetwork(std::string_view err) {
  return re2::RE2::PartialMatch(util::rePiece(err), networkRe());
}

std::string formatDuration(std::chrono::nanoseconds d) {
  const long long ns = std::max<long long>(d.count(), 0);
  // Rounds to the nearest second before splitting, so that a carry reaches the minutes: 59.5 s
  // becomes 60 s and prints as "1m0s", not "0m60s". Negative spans count as zero.
  const long long s = (ns + 500'000'000LL) / 1'000'000'000LL;
  const long long h = s / 3600, m = s % 3600 / 60, sec = s % 60;
  if (h > 0) return util::format("%lldh%lldm%llds", h, m, sec);
  if (m > 0) return util::format("%lldm%llds", m, sec);
  return util::format("%llds", sec);
}

SecretMask::SecretMask(const app::serverCfg& sc) {
  for (const std::string* s : {&sc.RTMPKey, &sc.Passphrase}) {
    if (s->empty()) continue;
    secrets_.push_back(*s);
    // The escaped form is kept too, since a secret that is part of a URL appears in that form in
    // messages quoting the URL.
    secrets_.push_back(util::queryEscape(*s));
  }
  std::sort(secrets_.begin(), secrets_.end(),
            [](const std::string& x, const std::string& y) { return x.size() > y.size(); });
  secrets_.erase(std::unique(secrets_.begin(), secrets_.end()), secrets_.end());
}

std::string SecretMask::apply(std::string_view text) const {
  if (secrets_.empty()) return std::string(text);
  // Mark every byte covered by any occurrence (overlaps included), then
  // write each covered stretch as one mask.
  std::vector<bool> covered(text.size(), false);
  bool any = false;
  for (const std::string& s : secrets_) {
    // The search moves on by one byte, not by the length of the secret, so overlapping hits are
    // found: "aa" in "aaa" matches at 0 and 1 and covers all three bytes.
    for (size_t pos = text.find(s); pos != std::string_view::npos; pos = text.find(s, pos + 1)) {
      std::fill(covered.begin() + static_cast<long>(pos), covered.begin() + static_cast<long>(pos + s.size()),
                true);
      any = true;
    }
  }
  if (!any) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    if (!covered[i]) {
      out.push_back(text[i]);
    } else if (i == 0 || !covered[i - 1]) {
      // Written only at the first byte of a covered stretch, so the mask does not show how long
      // the secret was; two secrets side by side share one mask.
      out += "***";
    }
  }
  return out;
}

namespace {

// Only `s` is lowered, so `prefix` must be given in lower case.
bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && util::toLower(s.substr(0, prefix.size())) == prefix;
}

// No "|" (which would start another output inside the tee text) and no
// control character.
bool plainText(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up are negative and would pass for control characters;
    // the cast lets UTF-8 text through.
    const auto u = static_cast<unsigned char>(c);
    return c == '|' || u < 0x20 || u == 0x7F;
  });
}

}  // namespace

// nullopt means the configuration can be used. The text returned may be the site's own message,
// unmasked; fetchUsable masks it before showing it.
std::optional<std::string> unusableReason(const util::Result<app::serverCfg>& fetched) {
  if (!fetched) return fetched.error().text;
  const app::serverCfg& sc = *fetched;
  // One of the two addresses is enough; each one that is present must then pass its own check
  // below.
  if (!sc.Usable || (sc.SRT.empty() && sc.RTMPURL.empty())) return sc.Message;
  if (!sc.SRT.empty() && !(hasPrefixFold(sc.SRT, "srt://") && plainText(sc.SRT))) {
    return std::string(kBadAddress);
  }
  if (!sc.RTMPURL.empty() &&
      !((hasPrefixFold(sc.RTMPURL, "rtmp://") || hasPrefixFold(sc.RTMPURL, "rtmps://")) &&
        plainText(sc.RTMPURL))) {
    return std::string(kBadAddress);
  }
  if (!plainText(sc.RTMPKey)) return std::string(kBadAddress);
  return std::nullopt;
}

bool setRunPhase(const RunHandle& run, app::Phase phase, const std::string& message) {
  bool told = false;
  {
    CurrentRun l(run);
    if (!l) return false;
    // A reconnection is logged when it begins and when its reason changes,
    // not at each retry for the same reason.
    told = phase == app::Phase::Reconnecting && (run.app.phase != phase || run.app.message != message);
    // Set only when empty, so that retries within one outage keep its first moment.
    if (phase == app::Phase::Reconnecting && !run.app.outageSince) {
      run.app.outageSince = std::chrono::steady_clock::now();
    }
    if (phase == app::Phase::Running) {
      run.app.retryTries = 0;
      run.app.retryAt.reset();
      run.app.retryOutage.reset();
    }
    run.app.phase = phase;
    run.app.message = message;
    if (phase != app::Phase::Running) run.app.fps = 0;
  }
  if (told) run.app.logf("reconnecting: %s", message.c_str());
  return true;
}

// Blocks until there is an answer to act on, waiting between tries. `out` is written only when
// Usable is returned.
Fetched fetchUsable(const RunHandle& run, const util::Cancel& stop, app::serverCfg& out) {
  for (;;) {
    auto fetched = site::fetchConfig(run.app);
    // Looked at before the result, so that a fetch cut short by a stop is not shown as a
    // reconnection.
    if (stop.cancelled()) return Fetched::Stopped;
    // Must come before unusableReason, which would turn this error into one more reason to retry.
    if (!fetched && fetched.error().sameAs(site::errNotPaired())) return Fetched::NotPaired;
    if (auto why = unusableReason(fetched)) {
      setRunPhase(run, app::Phase::Reconnecting, fetched ? SecretMask(*fetched).apply(*why) : *why);
      noteRetry(run, kUnusableWait);
      if (!sleepCtx(stop, kUnusableWait)) return Fetched::Stopped;
      continue;
    }
    out = std::move(*fetched);
    return Fetched::Usable;
  }
}

// Takes no lock itself: the caller holds the app's. Returns how long the outage lasted, once; the
// start is cleared with it, so the next call returns nullopt until another outage begins.
std::optional<std::chrono::steady_clock::duration> markSendingLocked(app::App& a) {
  const auto now = std::chrono::steady_clock::now();
  a.progressAt = now;
  a.phase = app::Phase::Running;
  a.message = "";
  if (!a.outageSince) return std::nullopt;
  return now - *std::exchange(a.outageSince, std::nullopt);
}

bool noteRetry(const RunHandle& run, std::chrono::seconds pause) {
  CurrentRun l(run);
  if (!l) return false;
  // retryOutage remembers which outage the count belongs to. Retries in one outage count 1, 2, 3;
  // a later outage has another start and counts from 1 again. Call this after setRunPhase has set
  // outageSince: without a start, each call would begin the count anew.
  if (!run.app.outageSince || run.app.retryOutage != run.app.outageSince) {
    run.app.retryTries = 0;
    run.app.retryOutage = run.app.outageSince;
  }
  run.app.retryTries++;
  run.app.retryAt = std::chrono::steady_clock::now() + pause;
  return true;
}

void backupProgress(const RunHandle& run, const BackupWriter::Progress& p) {
  if (p.path.empty() && p.problem.empty()) return;
  CurrentRun l(run);
  if (!l) return;
  // Another path means another file, so the record begins afresh; the same path only has its bytes
  // and problem updated, which keeps its beginning.
  if (!run.app.recording || run.app.recording->path != p.path) {
    // Without a file there is no beginning to count from.
    const auto begun = p.path.empty() ? std::chrono::steady_clock::now() : p.began;
    run.app.recording = app::BackupFile{p.path, 0, begun, {}, ""};
  }
  run.app.recording->bytes = static_cast<std::int64_t>(p.bytes);
  run.app.recording->problem = p.problem;
}

void backupFinished(const RunHandle& run, const std::string& path, std::int64_t bytes) {
  const auto now = std::chrono::steady_clock::now();
  // "saved" also for a run that is no longer current: the file is there.
  CurrentRun l(run);
  // Used as it stands when no record matches the path: the beginning is then the present moment
  // and no length is worked out.
  app::BackupFile done{path, bytes, now, {}, ""};
  if (run.app.recording && run.app.recording->path == path) {
    done.begun = run.app.recording->begun;
    done.length = now - run.app.recording->begun;
    if (l) run.app.recording.reset();
  }
  run.app.saved = done;
}

// Runs on the run's own thread, which closes `done` only after supervise returns. Waiting for the
// run here would therefore never end, so its handles are dropped instead. Returns false, with
// nothing changed, when the run is no longer current.
bool endRunNotPaired(const RunHandle& run) {
  {
    CurrentRun l(run);
    if (!l) return false;
    // Stop finds no run to wait for and keeps the message.
    run.app.cancel.reset();
    run.app.done.reset();
    run.app.endRunLocked();
    run.app.message = site::kNotPairedSentence;
    // Nothing of the run is on the site any more.
    run.app.dropped = 0;
    run.app.viewers = 0;
    run.app.serverLive = false;
    // Written before the lock is let go: from then on Stop finds no run to
    // wait for, and the caller of Stop may have gone with the log's writer.
    run.app.logf("the site no longer accepts this encoder's pairing: the run ends");
  }
  return true;
}

namespace {

bool listed(const std::vector<app::Device>& list, const std::string& id) {
  return std::any_of(list.begin(), list.end(), [&](const app::Device& d) { return d.ID == id; });
}

// The name a device list shows for `id`.
std::string deviceName(const std::vector<app::Device>& list, const std::string& id) {
  const auto it = std::find_if(list.begin(), list.end(), [&](const app::Device& d) { return d.ID == id; });
  return it == list.end() ? id : it->Name;
}

// The log line of a run's start: its mode and the choices it runs with.
std::string startLine(const app::App& a, app::Mode mode) REQUIRES(a.mu) {
  // Stands in while no device list is held; the names then fall back to the ids.
  const app::Devices none;
  const app::Devices& lists = a.devices ? *a.devices : none;
  std::string line = std::string(app::toText(mode)) + " run started: camera " +
                     util::goQuote(deviceName(lists.Video, a.cfg.Cam)) + ", microphone " +
                     util::goQuote(deviceName(lists.Audio, a.cfg.Mic)) + ", quality " + a.cfg.Quality;
  if (mode != app::Mode::Live) return line;
  line += a.cfg.Extra ? ", extra rendition on" : ", extra rendition off";
  line += a.cfg.Backup ? ", backup on (files in " + a.backupDir + ")" : ", backup off";
  return line;
}

}  // namespace

util::Status Start(app::App& a, app::Mode mode, const std::string& cam, const std::string& mic,
                   const std::string& quality, bool backup, bool extra, std::optional<bool> adapt) {
  if (mode != app::Mode::Live && mode != app::Mode::Preview) return util::Error(kUnknownMode);
  // Held to the end, so that two calls cannot interleave between stopping the old run and
  // launching the new one.
  util::MutexLock control(a.controlMu);
  {
    util::MutexLock l(a.mu);
    if (a.ffmpeg.empty()) {
      return util::Error("ffmpeg was not found. Put ffmpeg next to this program and start it again");
    }
    if (!a.devices || !listed(a.devices->Video, cam)) return util::Error("choose a camera");
    if (!listed(a.devices->Audio, mic)) return util::Error("choose a microphone");
    if (mode == app::Mode::Live && a.cfg.Token.empty()) return site::errNotPaired();
    // Kept so that a failed save puts the choices in memory back. The old run is still going at
    // this point and goes on untouched.
    const app::Config before = a.cfg;
    a.cfg.Cam = cam;
    a.cfg.Mic = mic;
    a.cfg.Quality = (quality == "low" || quality == "high") ? quality : "standard";
    a.cfg.Backup = backup;
    a.cfg.Extra = extra;
    if (adapt) a.cfg.Adapt = *adapt;
    if (auto err = a.saveLocked()) {
      a.cfg = before;
      return util::Error("your choices could not be saved, so nothing was started (" + err->text + ")");
    }
  }
  // Called with a.mu let go: the old run takes the app's lock on its way out, so waiting for it
  // with the lock held could block both.
  a.stopRunControlled();

  util::Cancel source;
  auto end = std::make_shared<util::Signal>();
  std::uint64_t id = 0;
  std::string choices;
  {
    util::MutexLock l(a.mu);
    a.mode = mode;
    a.phase = app::Phase::Starting;
    a.message = "";
    a.started = std::chrono::steady_clock::now();
    a.outageSince.reset();
    a.done = end;
    a.cancel = source;
    // A new number for each run; handles with an earlier one no longer count as current.
    id = ++a.runId;
    choices = startLine(a, mode);
  }
  a.logf("%s", choices.c_str());
  try {
    // The thread is detached, so it holds a shared pointer to the app to keep it alive for as long
    // as the run lasts.
    std::thread([self = a.shared_from_this(), run = RunHandle(a, id, source), mode, end,
                 begun = std::chrono::steady_clock::now()] {
      supervise(run, mode);
      {
        // Only while Stop still waits for this run (it counts the run as
        // ended only after the wait): a run that ended otherwise, or that
        // Stop gave up waiting for, writes nothing.
        CurrentRun l(run);
        if (l) {
          self->logf("%s run stopped after %s", std::string(app::toText(mode)).c_str(),
                     formatDuration(std::chrono::steady_clock::now() - begun).c_str());
        }
      }
      // Closed last, after the log line and with the lock released, since Stop takes it as the end
      // of the run.
      end->close();
    }).detach();
  } catch (const std::exception& e) {
    // No thread exists to close the signal, and stopRunControlled would wait for it.
    end->close();
    a.stopRunControlled();
    return util::Error(std::string("the run could not be started: ") + e.what());
  }
  return {};
}

void supervise(const RunHandle& run, app::Mode mode) {
  // Once set it stays set for the rest of the run, so the switch happens at most once.
  bool plain = false;
  for (;;) {
    if (run.stop.cancelled()) return;

    // Fetched anew for each live attempt, so a changed address or key takes effect at the next
    // one; a preview passes it on empty.
    app::serverCfg sc;
    if (mode == app::Mode::Live) {
      const Fetched f = fetchUsable(run, run.stop, sc);
      if (f == Fetched::Stopped) return;
      if (f == Fetched::NotPaired) {
        endRunNotPaired(run);
        return;
      }
    }

    const auto t0 = std::chrono::steady_clock::now();
    const AttemptResult res = runOnce(run, mode, plain, sc);
    if (run.stop.cancelled()) return;
    if (res.notPaired) {
      endRunNotPaired(run);
      return;
    }
    run.app.logf("ffmpeg stopped after %s: %s", formatDuration(std::chrono::steady_clock::now() - t0).c_str(),
                 res.lastError.c_str());

    // An attempt that produced nothing, for a reason that does not look like the network, is
    // repeated at once in plain mode, with no pause and no reconnection shown. With "connection
    // refused" the mode stays as it is and the usual wait follows.
    if (!res.produced && !plain && !looksLikeNetwork(res.lastError)) {
      plain = true;
      continue;
    }
    setRunPhase(run, app::Phase::Reconnecting, res.stalled ? kStalledSentence : friendly(res.lastError));
    noteRetry(run, kRetryWait);
    if (!sleepCtx(run.stop, kRetryWait)) return;
  }
}

}  // namespace engine
