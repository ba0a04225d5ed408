// The stall watchdog: an attempt whose FFmpeg stops making progress is ended
// and supervision goes on as for any failed attempt. Stand-in FFmpegs show a
// silent preview; the real FFmpeg shows receivers that freeze.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "engine/control.h"
#include "support/engine_fixture.h"
#include "support/fake_site.h"
#include "support/ports.h"
#include "util/process.h"

namespace {

using namespace engine_test;
using testing_support::FakeSite;
using testing_support::freePort;
using testing_support::readyOn;

// Frame counts written as FFmpeg's progress blocks, `n` of them, `gap`
// seconds apart.
std::string progressLoop(int n, const char* gap) {
  return "i=1\nwhile [ $i -le " + std::to_string(n) +
         " ]; do printf 'frame=%d\\nfps=30.00\\nprogress=continue\\n' $i >&2; i=$((i+1)); sleep " + gap +
         "; done\n";
}

TEST(Stall, SilentFFmpegIsEndedAndRetried) {
  static const struct {
    const char* name;
    std::string body;  // the stream run, which then stays alive and silent
    bool produced;
  } cases[] = {
      {"after frames", progressLoop(3, "0.1"), true},
      {"before any frame", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineFixture fx;
    fx.app->stallLimit = std::chrono::seconds(2);
    fx.fakeFFmpeg(c.body + "exec sleep 60");
    ASSERT_FALSE(engine::Start(*fx.app, app::Mode::Preview, "cam0", "test", "standard", false, false, false));
    app::State s;
    ASSERT_TRUE(waitUntil(
        [&] {
          s = fx.state();
          return s.Phase == app::Phase::Reconnecting || fx.calls().size() >= 2;
        },
        15s))
        << fx.log();
    ASSERT_TRUE(waitUntil([&] { return fx.calls().size() >= 2; }, 15s)) << fx.log();
    fx.app->Stop();
    const auto calls = fx.calls();
    EXPECT_NE(fx.log().find("ffmpeg made no progress for 2s: ended it\n"), std::string::npos) << fx.log();
    if (c.produced) {
      // Frames came: the stall sentence and the pause, the full capture
      // options again.
      EXPECT_EQ(s.Phase, app::Phase::Reconnecting);
      EXPECT_EQ(s.Message, engine::kStalledSentence);
      EXPECT_GE(calls[1].first - calls[0].first, 2.0 + 1.8);
      EXPECT_NE(calls[1].second.find("-video_size"), std::string::npos) << calls[1].second;
    } else {
      // No frame ever: the plain retry at once, as for any such failure.
      EXPECT_LT(calls[1].first - calls[0].first, 2.0 + 1.5);
      EXPECT_EQ(calls[1].second.find("-video_size"), std::string::npos) << calls[1].second;
    }
  }
}

TEST(Stall, SteadyProgressIsNoStall) {
  EngineFixture fx;
  fx.app->stallLimit = std::chrono::seconds(2);
  fx.fakeFFmpeg(progressLoop(20, "0.25") + "exec sleep 60");
  ASSERT_FALSE(engine::Start(*fx.app, app::Mode::Preview, "test", "test", "standard", false, false, false));
  ASSERT_TRUE(waitUntil([&] { return fx.state().Phase == app::Phase::Running; }, 5s));
  // Twice the limit of steady progress: 17 progress blocks 0.25 s apart.
  ASSERT_TRUE(waitUntil([&] { return fx.frames() >= 17; }, 15s)) << fx.log();
  EXPECT_EQ(fx.state().Phase, app::Phase::Running);
  EXPECT_EQ(fx.calls().size(), 1u);
  EXPECT_EQ(fx.log().find("no progress"), std::string::npos) << fx.log();
  fx.app->Stop();
}

// Watches a live run: the time its frame count last moved, and whether it
// reached "reconnecting" no later than `limit` plus `slack` after that.
struct FrozenWatch {
  Clock::time_point lastMove = Clock::now();
  std::int64_t lastFrames = -1;
  app::State seen;

  bool reconnectingWithin(EngineFixture& fx, Clock::duration limit, Clock::duration slack,
                          Clock::duration overall) {
    const auto until = Clock::now() + overall;
    while (Clock::now() < until) {
      std::int64_t frames = 0;
      {
        util::MutexLock l(fx.app->mu);
        frames = fx.app->frames;
      }
      seen = fx.state();
      if (seen.Phase == app::Phase::Reconnecting) return Clock::now() <= lastMove + limit + slack;
      if (frames != lastFrames) {
        lastFrames = frames;
        lastMove = Clock::now();
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
};

// A receiver that FFmpeg sends to, as a child of the test, once it is ready
// on `port` (of socket type `type`).
std::shared_ptr<util::ChildProcess> receiver(const std::vector<std::string>& args, int port, int type) {
  auto started = util::ChildProcess::start(kFFmpeg, args);
  EXPECT_TRUE(started) << started.error().text;
  if (!started) return nullptr;
  const pid_t pid = (*started)->pid();
  EXPECT_TRUE(waitUntil([&] { return readyOn(pid, port, type); })) << "the receiver is not ready on " << port;
  return std::move(started.value());
}

TEST(Stall, FrozenReceiverIsNoticedAndTheRunRecovers) {
  if (::access(kFFmpeg, X_OK) != 0) GTEST_SKIP() << "no " << kFFmpeg;
  static const struct {
    const char* name;
    bool srt;
  } cases[] = {{"rtmp", false}, {"srt", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineFixture fx(kFFmpeg);
    fx.app->srt = c.srt;
    const auto limit = std::chrono::seconds(5);
    fx.app->stallLimit = limit;
    const int type = c.srt ? SOCK_DGRAM : SOCK_STREAM;
    const int port = freePort(type);
    const std::string p = std::to_string(port);
    const std::vector<std::string> listen =
        c.srt
            ? std::vector<std::string>{"-hide_banner", "-nostdin", "-loglevel",
                                       "error",        "-i",       "srt://127.0.0.1:" + p + "?mode=listener",
                                       "-c",           "copy",     "-f",
                                       "null",         "-"}
            : std::vector<std::string>{"-hide_banner",
                                       "-nostdin",
                                       "-loglevel",
                                       "error",
                                       "-listen",
                                       "1",
                                       "-i",
                                       "rtmp://127.0.0.1:" + p + "/live/key",
                                       "-c",
                                       "copy",
                                       "-f",
                                       "null",
                                       "-"};
    auto first = receiver(listen, port, type);
    ASSERT_TRUE(first);

    FakeSite site;
    site.answer("/api/encoder/config", {200, c.srt ? R"({"usable":true,"srt":"srt://127.0.0.1:)" + p + R"("})"
                                                   : R"({"usable":true,"rtmp_url":"rtmp://127.0.0.1:)" + p +
                                                         R"(/live","rtmp_key":"key"})"});
    pairWith(fx, site);
    ASSERT_FALSE(engine::Start(*fx.app, app::Mode::Live, "test", "test", "high", false, false, false));
    ASSERT_TRUE(waitUntil([&] { return fx.state().Phase == app::Phase::Running; }, 20s)) << fx.log();
    // A second of frames flows before the receiver freezes.
    const std::int64_t flowing = fx.frames();
    ASSERT_TRUE(waitUntil([&] { return fx.frames() >= flowing + 30; }, 20s)) << fx.log();

    // The receiver freezes as a hung server does. FFmpeg goes on until the
    // socket buffers are full (RTMP) or its own time-out ends the connection
    // (SRT); either way the run must leave "running" soon after the frames
    // stop moving.
    ASSERT_EQ(::kill(first->pid(), SIGSTOP), 0);
    FrozenWatch w;
    EXPECT_TRUE(w.reconnectingWithin(fx, limit, 4s, 90s)) << fx.log();
    if (!c.srt) {
      EXPECT_EQ(w.seen.Message, engine::kStalledSentence) << fx.log();
    }
    EXPECT_EQ(w.seen.FPS, 0);

    // A receiver listens again: the run is back by itself.
    first->kill();
    first->wait();
    auto second = receiver(listen, port, type);
    ASSERT_TRUE(second);
    EXPECT_TRUE(waitUntil([&] { return fx.state().Phase == app::Phase::Running; }, 40s)) << fx.log();
    fx.app->Stop();
    second->kill();
    second->wait();
  }
}

}  // namespace
