// Start, Stop and supervision with fake FFmpeg scripts and the site
// stand-in: the checks of Start, the plain retry, pauses, unusable and
// refused configurations, and a supervisor that outlives Stop.

#include <gtest/gtest.h>

#include <atomic>

#include "engine/control.h"
#include "site/api.h"
#include "site/pair.h"
#include "support/engine_fixture.h"
#include "support/fake_site.h"
#include "util/fs.h"

namespace {

using namespace engine_test;
using testing_support::FakeSite;

TEST(StartTasks, ChecksInOrderAndChangesNothingOnFailure) {
  EngineFixture fx;
  const struct {
    const char* name;
    std::string ffmpeg;
    app::Mode mode;
    std::string cam, mic;
    std::string want;
  } cases[] = {
      // A mode text that names no mode is refused where it is read (the
      // start route).
      {"unknown mode first", "", app::Mode::Idle, "nope", "nope", "unknown mode"},
      {"no ffmpeg", "", app::Mode::Preview, "nope", "test",
       "ffmpeg was not found. Put ffmpeg next to this program and start it again"},
      {"camera not listed", "/usr/bin/ffmpeg", app::Mode::Preview, "cam9", "nope", "choose a camera"},
      {"camera by name", "/usr/bin/ffmpeg", app::Mode::Preview, "Camera Zero", "test", "choose a camera"},
      {"microphone not listed", "/usr/bin/ffmpeg", app::Mode::Preview, "test", "mic9", "choose a microphone"},
      {"live unpaired", "/usr/bin/ffmpeg", app::Mode::Live, "test", "",
       "this encoder is no longer paired. Pair it again with a new code"},
  };
  for (const auto& c : cases) {
    fx.app->ffmpeg = c.ffmpeg;
    const auto err = engine::Start(*fx.app, c.mode, c.cam, c.mic, "high", false, true, false);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err->text, c.want) << c.name;
    EXPECT_EQ(err->sameAs(site::errNotPaired()), c.mode == app::Mode::Live) << c.name;
    const auto s = fx.state();
    EXPECT_EQ(s.Mode, app::Mode::Idle) << c.name;
    EXPECT_EQ(s.Quality, "standard") << c.name;
    EXPECT_EQ(s.Cam, "") << c.name;
  }
  EXPECT_FALSE(util::readFile(fx.dir.file("config.json")));
}

TEST(StartTasks, SavesTheChoicesAndEndsTheEarlierRun) {
  EngineFixture fx;
  // Runs until it is asked to quit, and notes that it was.
  fx.fakeFFmpeg("echo frame=1 >&2\nread cmd\necho \"$$ $cmd\" >> '" + fx.dir.file("quit") + "'\nexit 0");
  ASSERT_FALSE(engine::Start(*fx.app, app::Mode::Preview, "test", "", "ultra", false, true, false));
  auto s = fx.state();
  EXPECT_EQ(s.Mode, app::Mode::Preview);
  EXPECT_EQ(s.Quality, "standard");
  EXPECT_EQ(s.Mic, "");
  EXPECT_FALSE(s.Backup);
  EXPECT_TRUE(s.Extra);
  EXPECT_FALSE(s.Adapt);
  const auto saved = util::readFile(fx.dir.file("config.json"));
  ASSERT_TRUE(saved);
  EXPECT_NE(saved->find("\"quality\": \"standard\""), std::string::npos) << *saved;
  EXPECT_NE(saved->find("\"adapt\": false"), std::string::npos) << *saved;
  ASSERT_TRUE(waitUntil([&] { return fx.state().Phase == app::Phase::Running; }));

  ASSERT_FALSE(engine::Start(*fx.app, app::Mode::Preview, "cam0", "mic0", "low", true, false, false));
  // The first FFmpeg was asked to quit before Start returned.
  EXPECT_NE(util::readFile(fx.dir.file("quit")).value_or("").find(" q\n"), std::string::npos);
  ASSERT_TRUE(waitUntil([&] { return fx.calls().size() == 2; }));
  s = fx.state();
  EXPECT_EQ(s.Quality, "low");
  EXPECT_EQ(s.Cam, "cam0");

  const auto t0 = Clock::now();
  fx.app->Stop();
  EXPECT_LT(secondsSince(t0), 3.0);
  s = fx.state();
  EXPECT_EQ(s.Mode, app::Mode::Idle);
  EXPECT_EQ(s.Phase, app::Phase::None);
  EXPECT_EQ(s.Uptime, 0);
  EXPECT_TRUE(childrenNamed("ffmpeg").empty());
}

TEST(StartTasks, OverlappingStartsLeaveOneRun) {
  EngineFixture fx;
  fx.fakeFFmpeg("echo frame=1 >&2\nread cmd\nexit 0");
  for (int round = 0; round < 3; round++) {
    std::vector<std::thread> starters;
    for (int i = 0; i < 4; i++) {
      starters.emplace_back([&] {
        EXPECT_FALSE(engine::Start(*fx.app, app::Mode::Preview, "test", "test", "low", false, false, false));
      });
    }
    for (auto& t : starters) t.join();
    // Every earlier run was stopped by the Start after it (a run cancelled
    // before its first attempt starts none): one FFmpeg is left.
    EXPECT_TRUE(waitUntil([&] { return childrenNamed("ffmpeg").size() == 1; }, 3s));
    // A while in which no second FFmpeg may appear: there is no event to
    // wait for when nothing is to happen.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(childrenNamed("ffmpeg").size(), 1u);
    EXPECT_EQ(fx.state().Mode, app::Mode::Preview);
  }
  fx.app->Stop();
  EXPECT_TRUE(childrenNamed("ffmpeg").empty());
}

TEST(StopTasks, WithoutARunResetsAtOnceAndKeepsTheMessage) {
  EngineFixture fx;
  {
    util::MutexLock l(fx.app->mu);
    fx.app->mode = app::Mode::Preview;
    fx.app->phase = app::Phase::Reconnecting;
    fx.app->message = "last words";
    fx.app->frame = std::make_shared<const std::string>("jpeg");
    fx.app->level = -20;
    fx.app->fps = 30;
    fx.app->kbps = 900;
    fx.app->frames = 10;
    fx.app->dropped = 2;
  }
  fx.app->Stop();
  util::MutexLock l(fx.app->mu);
  EXPECT_EQ(fx.app->mode, app::Mode::Idle);
  EXPECT_EQ(fx.app->phase, app::Phase::None);
  EXPECT_EQ(fx.app->message, "last words");
  EXPECT_FALSE(fx.app->frame);
  EXPECT_EQ(fx.app->level, -90);
  EXPECT_EQ(fx.app->fps, 0);
  EXPECT_EQ(fx.app->kbps, 0);
  EXPECT_EQ(fx.app->frames, 10);
  EXPECT_EQ(fx.app->dropped, 2);
}

TEST(SuperviseTasks, PlainRetryOnceThenPausesWithTheFriendlySentence) {
  EngineFixture fx;
  fx.app->platform = util::Platform::Darwin;  // whose plain set keeps "-framerate" "30"
  fx.fakeFFmpeg("echo 'Error while opening encoder: Invalid argument' >&2\nexit 1");
  ASSERT_FALSE(engine::Start(*fx.app, app::Mode::Preview, "cam0", "test", "standard", false, false, false));
  // The plain retry has failed too: the 2 s pause shows the sentence.
  ASSERT_TRUE(waitUntil([&] { return fx.state().Phase == app::Phase::Reconnecting; }, 10s));
  const auto s = fx.state();
  ASSERT_TRUE(waitUntil([&] { return fx.calls().size() >= 3; }, 10s));
  fx.app->Stop();
  const auto calls = fx.calls();
  // The plain retry follows at once, later ones after the 2 s pause.
  EXPECT_LT(calls[1].first - calls[0].first, 1.5);
  EXPECT_GE(calls[2].first - calls[1].first, 1.8);
  EXPECT_LT(calls[2].first - calls[1].first, 4.0);
  // Only the first attempt opens the camera with its full capture options.
  EXPECT_NE(calls[0].second.find("-video_size"), std::string::npos) << calls[0].second;
  EXPECT_EQ(calls[1].second.find("-video_size"), std::string::npos) << calls[1].second;
  EXPECT_EQ(calls[2].second.find("-video_size"), std::string::npos) << calls[2].second;
  EXPECT_NE(calls[1].second.find("-framerate 30 -i"), std::string::npos) << calls[1].second;
  EXPECT_EQ(s.Message, "The stream stopped: Error while opening encoder: Invalid argument");
  EXPECT_NE(fx.log().find("ffmpeg stopped after 0s: Error while opening encoder: Invalid argument\n"),
            std::string::npos)
      << fx.log();
}

TEST(SuperviseTasks, TeeFailureShowsTheConnectionSentence) {
  EngineFixture fx;
  fx.fakeFFmpeg(
      "echo frame=3 >&2\necho '[tee @ 0x1] Slave muxer #0 failed, aborting.' >&2\n"
      "trap '' TERM INT\nwhile :; do sleep 0.1; done");
  ASSERT_FALSE(engine::Start(*fx.app, app::Mode::Preview, "test", "test", "standard", false, false, false));
  ASSERT_TRUE(waitUntil([&] { return fx.state().Phase == app::Phase::Reconnecting; }, 5s));
  const auto s = fx.state();
  EXPECT_EQ(s.Message, engine::friendly("connection to the server failed"));
  EXPECT_EQ(s.FPS, 0);
  EXPECT_NE(fx.log().find("ffmpeg stopped after 0s: connection to the server failed\n"), std::string::npos);
  fx.app->Stop();
  EXPECT_EQ(fx.calls().size(), 1u);  // produced frames: no plain retry, and the pause is not over
}

TEST(SuperviseTasks, UnusableAnswersAreShownAndAskedAgainEveryFourSeconds) {
  EngineFixture fx;
  fx.fakeFFmpeg("exit 1");
  FakeSite site;
  std::atomic<int> n{0};
  site.handle("/api/encoder/config", [&](const FakeSite::Request&) {
    if (n++ == 0) return FakeSite::Answer{200, R"({"usable":false,"message":"the channel is switched off"})"};
    // An address that would add a second output writing a local file.
    return FakeSite::Answer{
        200, R"({"usable":true,"srt":"srt://127.0.0.1:9|[f=mpegts]/tmp/evil.ts","rtmp_key":"k"})"};
  });
  pairWith(fx, site);
  ASSERT_FALSE(engine::Start(*fx.app, app::Mode::Live, "test", "test", "standard", false, false, false));
  ASSERT_TRUE(waitUntil([&] { return fx.state().Message == "the channel is switched off"; }, 5s));
  EXPECT_EQ(fx.state().Phase, app::Phase::Reconnecting);
  ASSERT_TRUE(site.waitForRequests("/api/encoder/config", 2, 8s));
  ASSERT_TRUE(waitUntil([&] { return fx.state().Message == engine::kBadAddress; }, 5s));
  fx.app->Stop();
  const auto reqs = site.requests("/api/encoder/config");
  const double gap = std::chrono::duration<double>(reqs[1].at - reqs[0].at).count();
  EXPECT_GE(gap, 3.8);
  EXPECT_LT(gap, 6.0);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok");
  EXPECT_TRUE(fx.calls().empty());                     // FFmpeg never started
  EXPECT_EQ(fx.state().Message, engine::kBadAddress);  // Stop keeps the message
}

// An outage as the State counts it: the failed tries in a row and the
// seconds to the next, rising through the pauses of the supervisor (a
// preview's FFmpeg that fails) and of the relay loop (a relay that fails
// beside a capture that goes on); running again shows neither.
TEST(SuperviseTasks, AnOutageCountsItsTriesAndTheNextTry) {
  const struct {
    const char* name;
    app::Mode mode;
    bool failingCapture;  // else the relay fails
  } cases[] = {{"supervisor", app::Mode::Preview, true}, {"relay loop", app::Mode::Live, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineFixture fx;
    const std::string back = "[ -e '" + fx.dir.file("back") + "' ]";
    const std::string fail = "echo 'Connection refused' >&2; exit 1";
    const std::string send = "echo frame=1 >&2; cat >/dev/null";
    if (c.failingCapture) {
      fx.fakeFFmpeg("if " + back + "; then echo frame=1 >&2; read cmd; exit 0; fi\n" + fail);
    } else {
      fx.fakeFFmpeg("echo frame=1 >&2\nread cmd\nexit 0",
                    "if " + back + "; then " + send + "; else " + fail + "; fi");
    }
    FakeSite site;
    // RTMP: a relay FFmpeg (here the stand-in) sends.
    site.answer("/api/encoder/config",
                {200, R"({"usable":true,"rtmp_url":"rtmp://127.0.0.1:9/app","rtmp_key":"k"})"});
    pairWith(fx, site);
    ASSERT_FALSE(engine::Start(*fx.app, c.mode, "test", "test", "standard", false, false, false));

    // Each failed try counts; during each pause the next try is due in 1 or
    // 2 s (kRetryWait, the relay loop's first pauses).
    std::int64_t tries = 0;
    for (std::int64_t want : {1, 2}) {
      ASSERT_TRUE(waitUntil(
          [&] {
            const app::State s = fx.state();
            tries = s.Tries;
            return s.Phase == app::Phase::Reconnecting && s.Tries == want && s.RetryIn > 0;
          },
          15s))
          << "tries " << tries << "\n"
          << fx.log();
      const app::State s = fx.state();
      EXPECT_LE(s.RetryIn, 2);
      EXPECT_TRUE(util::contains(app::stateJson(s), ",\"tries\":" + std::to_string(s.Tries)))
          << app::stateJson(s);
    }
    fx.dir.write("back", "");
    ASSERT_TRUE(waitUntil([&] { return fx.state().Phase == app::Phase::Running; }, 15s)) << fx.log();
    const app::State s = fx.state();
    EXPECT_EQ(s.Tries, 0);
    EXPECT_EQ(s.RetryIn, 0);
    fx.app->Stop();
  }
}

// A refused token before the first attempt ends the run at once: nothing
// was started, and nothing is left to stop.
TEST(SuperviseTasks, NotPairedEndsTheRunAndStopReturnsAtOnce) {
  EngineFixture fx;
  fx.fakeFFmpeg("exit 1");
  FakeSite site;
  site.answer("/api/encoder/config", {401, ""});
  pairWith(fx, site);
  ASSERT_FALSE(engine::Start(*fx.app, app::Mode::Live, "test", "test", "standard", true, false, false));
  ASSERT_TRUE(waitUntil([&] { return fx.state().Mode == app::Mode::Idle; }));
  auto s = fx.state();
  EXPECT_EQ(s.Phase, app::Phase::None);
  EXPECT_EQ(s.Message, site::kNotPairedSentence);
  EXPECT_TRUE(s.Paired);  // a refused token is not forgotten here
  // A while in which no second fetch may come.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(site.requests("/api/encoder/config").size(), 1u);
  const auto t0 = Clock::now();
  fx.app->Stop();
  EXPECT_LT(secondsSince(t0), 0.5);
  EXPECT_EQ(fx.state().Mode, app::Mode::Idle);
  EXPECT_EQ(fx.state().Message, site::kNotPairedSentence);  // Stop keeps the message
  EXPECT_TRUE(fx.calls().empty());
}

// The site refuses the token while a live run sends: the relay's next
// configuration is refused, the capture FFmpeg is asked to quit and the run
// ends, its figures as at idle; a new pairing clears the sentence.
TEST(SuperviseTasks, TokenRefusedDuringALiveRunEndsTheRun) {
  EngineFixture fx;
  fx.fakeFFmpeg(
      "echo frame=1 >&2\necho fps=30 >&2\necho drop_frames=3 >&2\nread cmd\n"
      "echo \"$cmd\" > '" +
          fx.dir.file("quit") + "'\nexit 0",
      // The relay sends, then loses the server.
      "echo frame=1 >&2\nwhile [ ! -e '" + fx.dir.file("cut") +
          "' ]; do sleep 0.05; done\necho 'Connection refused' >&2\nexit 1");
  FakeSite site;
  std::atomic<bool> refused{false};
  site.handle("/api/encoder/config", [&](const FakeSite::Request&) {
    if (refused) return FakeSite::Answer{401, ""};
    return FakeSite::Answer{200, R"({"usable":true,"rtmp_url":"rtmp://127.0.0.1:9/app","rtmp_key":"k"})"};
  });
  site.answer("/api/encoder/pair", {200, R"({"token":"tok-2","name":"Studio"})"});
  pairWith(fx, site);
  ASSERT_FALSE(engine::Start(*fx.app, app::Mode::Live, "test", "test", "standard", false, false, false));
  ASSERT_TRUE(waitUntil([&] { return fx.state().Phase == app::Phase::Running; }, 10s)) << fx.log();
  ASSERT_TRUE(waitUntil([&] { return fx.state().Dropped == 3; }, 10s)) << fx.log();
  {
    util::MutexLock l(fx.app->mu);
    fx.app->viewers = 4;  // as the heartbeat would have it
    fx.app->serverLive = true;
    fx.app->kbps = 900;
  }
  refused = true;
  ASSERT_TRUE(fx.dir.write("cut", "", 0600).size() > 0);
  ASSERT_TRUE(waitUntil([&] { return fx.state().Mode == app::Mode::Idle; }, 10s)) << fx.log();
  const auto s = fx.state();
  EXPECT_EQ(s.Phase, app::Phase::None) << fx.log();
  EXPECT_EQ(s.Message, site::kNotPairedSentence);
  EXPECT_TRUE(s.Paired);
  EXPECT_EQ(s.FPS, 0);
  EXPECT_EQ(s.Kbps, 0);
  EXPECT_EQ(s.Dropped, 0);
  EXPECT_EQ(s.Uptime, 0);
  EXPECT_EQ(s.Level, -90);
  EXPECT_FALSE(s.HasFrame);
  EXPECT_EQ(s.Viewers, 0);
  EXPECT_FALSE(s.ServerLive);
  // The capture FFmpeg was asked to quit, and nothing runs any more.
  EXPECT_EQ(util::readFile(fx.dir.file("quit")).value_or(""), "q\n");
  EXPECT_TRUE(waitUntil([&] { return childrenNamed("ffmpeg").empty(); }, 5s));
  EXPECT_EQ(fx.calls().size(), 1u);
  EXPECT_EQ(fx.relayCalls().size(), 1u);
  EXPECT_NE(fx.log().find("the site no longer accepts this encoder's pairing: the run ends\n"),
            std::string::npos)
      << fx.log();

  ASSERT_FALSE(site::Pair(*fx.app, site.url(), "123456"));
  EXPECT_EQ(fx.state().Message, "");
}

// A site that holds its configuration answer does not hold Stop: the
// question is cut short, Stop returns within a second, and the supervisor
// ends without a trace (no FFmpeg, no message).
TEST(SuperviseTasks, AHeldConfigurationAnswerDoesNotHoldStop) {
  EngineFixture fx;
  fx.fakeFFmpeg("echo frame=1 >&2\nread cmd\nexit 0");
  FakeSite site;
  site.answer("/api/encoder/config",
              {200, R"({"usable":true,"srt":"srt://127.0.0.1:9"})", "application/json", 30s});
  pairWith(fx, site);
  ASSERT_FALSE(engine::Start(*fx.app, app::Mode::Live, "test", "test", "standard", false, false, false));
  ASSERT_TRUE(site.waitForRequests("/api/encoder/config", 1, 5s));
  const auto t0 = Clock::now();
  fx.app->Stop();
  EXPECT_LT(secondsSince(t0), 1.0);
  EXPECT_EQ(fx.state().Mode, app::Mode::Idle);
  ASSERT_TRUE(waitUntil([&] { return fx.app.use_count() == 1; }, 5s));
  const auto s = fx.state();
  EXPECT_EQ(s.Mode, app::Mode::Idle);
  EXPECT_EQ(s.Phase, app::Phase::None);
  EXPECT_EQ(s.Message, "");
  EXPECT_TRUE(fx.calls().empty());
  EXPECT_EQ(site.requests("/api/encoder/config").size(), 1u);
}

}  // namespace
