// The pure pieces of run control: user sentences, the network words, the
// duration in the log, the cancellable pause, the configuration check and the
// masking of secrets.

#include "engine/control.h"

#include <gtest/gtest.h>

#include <thread>

#include "app/app.h"
#include "app/server_cfg.h"
#include "support/state_print.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "util/text.h"

namespace engine {
namespace {

using namespace std::chrono_literals;

const std::string kLost =
    "The connection to the server was lost. Trying again. Check the internet connection.";

TEST(Friendly, SentenceByFirstMatchingRule) {
  const struct {
    std::string err, want;
  } cases[] = {
      {"", "The stream stopped. Trying again."},
      {"[srt @ 0x1] Connection to srt://h:1 failed: Input/output error", kLost},
      {"Network is unreachable", kLost},
      {"Operation TIMED OUT", kLost},
      {"av_interleaved_write_frame(): Input/output error", kLost},
      {"SRT handshake", kLost},
      // A connection word and a device word: the connection rule comes first.
      {"connection to the capture device failed", kLost},
      {"[avfoundation @ 0x2] Device busy",
       "The camera or microphone could not be opened. Is another program using it? ([avfoundation @ 0x2] "
       "Device "
       "busy)"},
      {"Could not open Device",
       "The camera or microphone could not be opened. Is another program using it? (Could not open Device)"},
      {"dshow: cannot enumerate",
       "The camera or microphone could not be opened. Is another program using it? (dshow: cannot "
       "enumerate)"},
      {"/dev/video0: Video4Linux2 error",
       "The camera or microphone could not be opened. Is another program using it? (/dev/video0: "
       "Video4Linux2 "
       "error)"},
      {"Unknown encoder 'libx264'", "The stream stopped: Unknown encoder 'libx264'"},
  };
  for (const auto& c : cases) EXPECT_EQ(friendly(c.err), c.want) << c.err;
}

TEST(NetworkRe, MatchesNetworkWordsAnywhereInAnyCase) {
  const struct {
    const char* err;
    bool network;
  } cases[] = {
      {"", false},
      {"Connection refused", true},
      {"[tcp @ 0x1] Connection to tcp://h:1 failed: Connection refused", true},
      {"Failed to resolve hostname x", true},
      {"Network is unreachable", true},
      {"Broken pipe", true},
      {"SOCKET closed", true},
      {"timed out", true},
      {"[srt @ 0x1] failed: Input/output error", true},
      {"could not connect", true},
      {"No route to HOST", true},
      {"Input/output error", false},
      {"connection to the server failed", true},
      {"[avfoundation @ 0x1] Device busy", false},
      {"Error while opening encoder: Invalid argument", false},
  };
  for (const auto& c : cases) EXPECT_EQ(looksLikeNetwork(c.err), c.network) << c.err;
}

TEST(FormatDuration, RoundsHalvesUpAndUsesUnitLetters) {
  using std::chrono::milliseconds;
  const struct {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {499ms, "0s"},
      {500ms, "1s"},
      {45s, "45s"},
      {milliseconds(59'499), "59s"},
      {milliseconds(59'500), "1m0s"},
      {125s, "2m5s"},
      {60s, "1m0s"},
      {3603s, "1h0m3s"},
      {milliseconds(3'599'500), "1h0m0s"},
      {26h + 1min + 1s, "26h1m1s"},
      {-5s, "0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.want) << c.d.count();
}

TEST(SleepCtx, PassesTheSpanOrEndsAtCancellation) {
  util::Cancel src;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(sleepCtx(src, 50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 50ms);

  // The cancellation comes a moment into a long sleep.
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    src.cancel();
  });
  t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(sleepCtx(src, 30s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  canceller.join();

  // Already cancelled: false at once, even for a zero span.
  EXPECT_FALSE(sleepCtx(src, 0ns));
  EXPECT_FALSE(sleepCtx(src, 30s));
}

app::serverCfg cfgOf(const std::string& srt, const std::string& rtmp, const std::string& key) {
  app::serverCfg sc;
  sc.Usable = true;
  sc.SRT = srt;
  sc.RTMPURL = rtmp;
  sc.RTMPKey = key;
  return sc;
}

// The pause between relays grows over an outage: 2 s twice, then doubling
// to at most 10 s, so a long outage asks the site at most every 10 s.
TEST(RetryPause, GrowsToTheLongestAndStaysThere) {
  using std::chrono::seconds;
  const std::pair<int, seconds> cases[] = {{0, seconds(2)},  {1, seconds(2)},   {2, seconds(2)},
                                           {3, seconds(4)},  {4, seconds(8)},   {5, seconds(10)},
                                           {6, seconds(10)}, {60, seconds(10)}, {1 << 30, seconds(10)}};
  for (const auto& [failures, pause] : cases) {
    EXPECT_EQ(retryPause(failures), pause) << failures << " failures";
  }
}

TEST(UnusableReason, TableOfConfigurations) {
  app::serverCfg closed;
  closed.Usable = false;
  closed.Message = "the channel is switched off";
  closed.SRT = "srt://h:1";
  app::serverCfg noAddress;
  noAddress.Usable = true;
  noAddress.Message = "no address yet";

  const struct {
    const char* name;
    app::serverCfg sc;
    std::optional<std::string> want;
  } cases[] = {
      {"srt", cfgOf("srt://live.example:9000?streamid=#!::r=a,m=publish", "", ""), std::nullopt},
      {"srt upper case", cfgOf("SRT://live.example:9000", "", ""), std::nullopt},
      {"rtmp", cfgOf("", "rtmp://live.example/app", "k1"), std::nullopt},
      {"rtmps", cfgOf("", "RTMPS://live.example/app", "k1"), std::nullopt},
      {"both", cfgOf("srt://h:1", "rtmp://h/app", "k"), std::nullopt},
      {"only srt", cfgOf("srt://h:1", "", ""), std::nullopt},
      {"not usable", closed, std::string("the channel is switched off")},
      {"usable without address", noAddress, std::string("no address yet")},
      {"srt address of another protocol", cfgOf("file:/tmp/x.ts", "", ""), std::string(kBadAddress)},
      {"srt address with a second tee output", cfgOf("srt://h:1|[f=mpegts]/tmp/x.ts", "", ""),
       std::string(kBadAddress)},
      {"srt address with a line feed", cfgOf("srt://h:1\n", "", ""), std::string(kBadAddress)},
      {"rtmp address of another protocol", cfgOf("", "/tmp/out", "k"), std::string(kBadAddress)},
      {"rtmp address of http", cfgOf("", "http://h/app", "k"), std::string(kBadAddress)},
      {"rtmp address with a tab", cfgOf("", "rtmp://h/a\tb", "k"), std::string(kBadAddress)},
      {"key with a second tee output", cfgOf("", "rtmp://h/app", "k|[f=mpegts]/tmp/x.ts"),
       std::string(kBadAddress)},
      {"key with DEL", cfgOf("", "rtmp://h/app", "k\x7f"), std::string(kBadAddress)},
      // An unused RTMP address is checked as well.
      {"bad unused rtmp address", cfgOf("srt://h:1", "ftp://h", ""), std::string(kBadAddress)},
  };
  for (const auto& c : cases) EXPECT_EQ(unusableReason(c.sc), c.want) << c.name;

  // A failed fetch gives its own sentence.
  EXPECT_EQ(unusableReason(util::Error("the server cannot be reached")),
            std::optional<std::string>("the server cannot be reached"));
}

TEST(SecretMask, MasksKeyAndPassphraseAsGivenAndEscaped) {
  app::serverCfg sc;
  sc.RTMPKey = "live_k3y";
  sc.Passphrase = "pass word&1/";
  const SecretMask mask(sc);
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"rtmp://h/app/live_k3y: Connection refused", "rtmp://h/app/***: Connection refused"},
      {"rtmp://h/app/live_k3y_360p failed", "rtmp://h/app/***_360p failed"},
      {"srt://h:1?mode=caller&passphrase=pass+word%261%2F&pbkeylen=16 failed",
       "srt://h:1?mode=caller&passphrase=***&pbkeylen=16 failed"},
      {"given: pass word&1/ and live_k3ylive_k3y", "given: *** and ***"},
      {"nothing secret here", "nothing secret here"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask.apply(c.in), c.want) << c.in;

  // Overlapping secrets leave no piece of either.
  app::serverCfg overlap;
  overlap.RTMPKey = "abcd";
  overlap.Passphrase = "cdef";
  EXPECT_EQ(SecretMask(overlap).apply("x abcdef y"), "x *** y");

  // No secrets: unchanged.
  EXPECT_EQ(SecretMask(app::serverCfg{}).apply("a=b"), "a=b");
}

TEST(SetRunPhase, WritesOnlyForTheCurrentRun) {
  app::App a;
  {
    util::MutexLock l(a.mu);
    a.runId = 7;
    a.fps = 30;
  }
  const RunHandle run(a, 7), stale(a, 6);
  EXPECT_TRUE(setRunPhase(run, app::Phase::Running, ""));
  {
    util::MutexLock l(a.mu);
    EXPECT_EQ(a.phase, app::Phase::Running);
    EXPECT_EQ(a.fps, 30);
  }
  EXPECT_TRUE(setRunPhase(run, app::Phase::Reconnecting, "why"));
  {
    util::MutexLock l(a.mu);
    EXPECT_EQ(a.phase, app::Phase::Reconnecting);
    EXPECT_EQ(a.message, "why");
    EXPECT_EQ(a.fps, 0);
  }
  EXPECT_FALSE(setRunPhase(stale, app::Phase::Starting, "old run"));
  util::MutexLock l(a.mu);
  EXPECT_EQ(a.phase, app::Phase::Reconnecting);
  EXPECT_EQ(a.message, "why");
}

// The tries of an outage as the State shows them: counted from one in each
// outage, written only for the current run, and shown only while the
// outage goes on.
TEST(NoteRetry, CountsTheTriesOfTheOutageGoingOn) {
  app::App a;
  {
    util::MutexLock l(a.mu);
    a.runId = 7;
    a.mode = app::Mode::Live;
  }
  const RunHandle run(a, 7), stale(a, 6);
  auto shown = [&] {
    const app::State s = a.Snapshot();
    return std::pair(s.Tries, s.RetryIn);
  };
  using Shown = std::pair<std::int64_t, std::int64_t>;
  EXPECT_EQ(shown(), Shown(0, 0));

  ASSERT_TRUE(setRunPhase(run, app::Phase::Reconnecting, "lost"));
  EXPECT_EQ(shown(), Shown(0, 0));  // no try has failed yet
  EXPECT_TRUE(noteRetry(run, std::chrono::seconds(600)));
  EXPECT_EQ(shown().first, 1);
  EXPECT_GE(shown().second, 599);
  EXPECT_LE(shown().second, 600);
  EXPECT_TRUE(noteRetry(run, std::chrono::seconds(0)));
  EXPECT_EQ(shown(), Shown(2, 0));  // the next try is under way
  EXPECT_FALSE(noteRetry(stale, std::chrono::seconds(600)));
  EXPECT_EQ(shown(), Shown(2, 0));

  // The phase changes within the outage (a new attempt starting): the count
  // goes on.
  ASSERT_TRUE(setRunPhase(run, app::Phase::Starting, ""));
  ASSERT_TRUE(setRunPhase(run, app::Phase::Reconnecting, "lost"));
  EXPECT_TRUE(noteRetry(run, std::chrono::seconds(600)));
  EXPECT_EQ(shown().first, 3);

  // Running again ends the outage (as the monitor does it): nothing is shown,
  // and the next outage counts from one.
  {
    util::MutexLock l(a.mu);
    a.phase = app::Phase::Running;
    a.outageSince.reset();
  }
  EXPECT_EQ(shown(), Shown(0, 0));
  ASSERT_TRUE(setRunPhase(run, app::Phase::Reconnecting, "lost again"));
  EXPECT_EQ(shown(), Shown(0, 0));
  EXPECT_TRUE(noteRetry(run, std::chrono::seconds(0)));
  EXPECT_EQ(shown(), Shown(1, 0));
  // So does Running set as a phase of the run.
  ASSERT_TRUE(setRunPhase(run, app::Phase::Running, ""));
  EXPECT_EQ(shown(), Shown(0, 0));
  ASSERT_TRUE(setRunPhase(run, app::Phase::Reconnecting, "lost once more"));
  EXPECT_TRUE(noteRetry(run, std::chrono::seconds(600)));
  EXPECT_EQ(shown().first, 1);

  // Stop ends the run and its count.
  a.Stop();
  EXPECT_EQ(shown(), Shown(0, 0));
}

// A backup file as the State shows it while it is written and once it is
// finished: its size as it grows, its problem, and the last finished file
// kept after its run; a run that is no longer current has no recording.
TEST(BackupState, WhileWrittenAndOnceFinished) {
  testing_support::TempDir dir;
  app::App a;
  {
    util::MutexLock l(a.mu);
    a.runId = 3;
    a.mode = app::Mode::Live;
  }
  const RunHandle run(a, 3), stale(a, 2);
  const std::string name = "2026-12-16_20-00-00.ts";
  const std::string path = dir.file(name);
  auto recording = [&] {
    return a.Snapshot().Recording.value_or(app::BackupFileState{"none", -1, -1, "none"});
  };
  const auto now = std::chrono::steady_clock::now();
  // Nothing yet; then a problem before any file could begin: no file, and
  // no length counted from nowhere.
  backupProgress(run, BackupWriter::Progress{});
  EXPECT_FALSE(a.Snapshot().Recording);
  backupProgress(run, {.problem = "The backup folder cannot be made: read-only file system (/v)."});
  EXPECT_EQ(recording().Path, "");
  EXPECT_EQ(recording().Seconds, 0);
  EXPECT_EQ(recording().Problem, "The backup folder cannot be made: read-only file system (/v).");
  backupProgress(run, {.path = path, .began = now});
  EXPECT_EQ(recording().Path, path);
  EXPECT_EQ(recording().Bytes, 0);
  EXPECT_EQ(recording().Problem, "");
  EXPECT_FALSE(a.Snapshot().Saved);
  backupProgress(run, {.path = path,
                       .bytes = 1000,
                       .began = now,
                       .problem = "The backup stopped: no space left on device (/v)."});
  EXPECT_EQ(recording().Bytes, 1000);
  EXPECT_EQ(recording().Problem, "The backup stopped: no space left on device (/v).");
  backupFinished(run, path, 1500);
  EXPECT_FALSE(a.Snapshot().Recording);
  const auto saved = a.Snapshot().Saved;
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Path, path);
  EXPECT_EQ(saved->Bytes, 1500);
  const std::string json = app::stateJson(a.Snapshot());
  EXPECT_TRUE(util::contains(json, R"("recording":null,"saved":{"file":")" + name + R"(","path":")" + path +
                                       R"(","bytes":1500,"seconds":)"))
      << json;

  backupProgress(stale, {.path = dir.file("old.ts"), .began = now});
  EXPECT_FALSE(a.Snapshot().Recording);
  backupFinished(stale, dir.file("old.ts"), 10);
  EXPECT_EQ(a.Snapshot().Saved->Path, dir.file("old.ts"));
}

}  // namespace
}  // namespace engine
