// Live runs of the real capture FFmpeg sent over SRT by the encoder through
// the impairment relay to a libsrt listener standing in for the site's
// ingest: the figures follow the network, and each fault ends in the sound
// behaviour.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "engine/control.h"
#include "engine/link_watch.h"
#include "site/api.h"
#include "support/engine_fixture.h"
#include "support/fake_site.h"
#include "support/impair.h"
#include "support/media_check.h"
#include "support/srt_listener.h"
#include "support/wait.h"

namespace engine_test {
namespace {

using testing_support::FakeSite;
using testing_support::Impair;
using testing_support::ListenerOptions;
using testing_support::TestListener;

constexpr const char* kHungSentence = "The site stopped taking the stream. Reconnecting.";
using engine::kQuietSentence;

class NetworkFaults : public ::testing::Test {
 protected:
  // A live run at standard quality (about 2.9 Mbit/s) of the test sources,
  // through the relay to the listener, running.
  void goLive(ListenerOptions options = {}, bool backup = false, bool adapt = false) {
    if (::access(kFFmpeg, X_OK) != 0) GTEST_SKIP() << "no " << kFFmpeg;
    listener_ = std::make_unique<TestListener>(options);
    auto relay = Impair::start(Impair::Protocol::Udp, listener_->port());
    ASSERT_TRUE(relay) << relay.error().text;
    relay_ = std::move(*relay);
    site_.answer("/api/encoder/config", {200, R"({"usable":true,"srt":"srt://127.0.0.1:)" +
                                                  std::to_string(relay_->port()) + R"("})"});
    site_.answer("/api/encoder/status", {200, R"({"live":true,"kbps":2800,"viewers":1})"});
    pairWith(fx_, site_);
    ASSERT_FALSE(engine::Start(*fx_.app, app::Mode::Live, "test", "test", "standard", backup, false, adapt));
    ASSERT_TRUE(waitUntil([&] { return running() && fx_.state().Network.has_value(); }, 20s)) << fx_.log();
  }

  bool running() const { return fx_.state().Phase == app::Phase::Running; }
  bool reconnecting() const { return fx_.state().Phase == app::Phase::Reconnecting; }
  std::string message() const { return fx_.state().Message; }
  std::optional<app::NetworkState> network() const { return fx_.state().Network; }

  void command(const std::string& line) { ASSERT_FALSE(relay_->command(line)) << line; }

  EngineFixture fx_{kFFmpeg};
  FakeSite site_;
  std::unique_ptr<TestListener> listener_;
  std::unique_ptr<Impair> relay_;
};

// 50 ms each way: the round trip reads about 100 to 250 ms (libsrt's
// smoothed figure may fall a little short of the delay: 99.7 ms was seen),
// and a clean path with a delay is not a fault.
TEST_F(NetworkFaults, TheRoundTripFollowsTheDelay) {
  ASSERT_NO_FATAL_FAILURE(goLive());
  command("delay 50");
  std::optional<app::NetworkState> n;
  ASSERT_TRUE(waitUntil(
      [&] {
        n = network();
        return n && n->rttMs >= 95;
      },
      15s))
      << fx_.log();
  // A few more seconds of figures on the delayed path.
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(waitUntil([&] { return network() && network()->rttMs != n->rttMs; }, 5s));
    n = network();
    ASSERT_TRUE(n);
    EXPECT_GE(n->rttMs, 95);
    EXPECT_LE(n->rttMs, 250);
    EXPECT_GT(n->throughKbps, 0);
    EXPECT_EQ(n->droppedLate, 0u);
  }
  EXPECT_TRUE(running());
}

// An upload capped at 1 Mbit/s cannot carry the stream: the run goes on,
// running, and says so with both rates; once the cap is lifted the message
// goes.
TEST_F(NetworkFaults, AnUploadTooSlowIsToldAndTheRunRecovers) {
  ASSERT_NO_FATAL_FAILURE(goLive());
  command("rate 1000 up");
  ASSERT_TRUE(waitUntil([&] { return message().find("too slow") != std::string::npos; }, 30s))
      << fx_.state().Message << "\n"
      << fx_.log();
  const app::State s = fx_.state();
  EXPECT_EQ(s.Phase, app::Phase::Running);
  EXPECT_EQ(s.Mode, app::Mode::Live);
  EXPECT_NE(s.Message.find("Mbit/s get through. Choose a lower quality."), std::string::npos) << s.Message;
  ASSERT_TRUE(s.Network);
  EXPECT_EQ(s.Network->health, "bad");
  EXPECT_NE(fx_.log().find("upload too slow: "), std::string::npos) << fx_.log();

  command("clear");
  ASSERT_TRUE(waitUntil([&] { return message().empty() && running(); }, 40s)) << message() << "\n"
                                                                              << fx_.log();
  EXPECT_NE(fx_.log().find("the upload carries the stream again"), std::string::npos) << fx_.log();
}

// The site's application stops reading while its SRT stack runs on (with a
// small receive buffer, so that it is full at once): nothing more is
// acknowledged, the connection is left with the sentence that says so and
// made again, and the stream flows again once the site reads.
TEST_F(NetworkFaults, AReceiverThatTakesNothingIsLeftAndCalledAgain) {
  ASSERT_NO_FATAL_FAILURE(goLive({.receiveBuffers = 64}));
  listener_->hold(true);
  ASSERT_TRUE(waitUntil([&] { return reconnecting(); }, 15s)) << fx_.log();
  EXPECT_EQ(message(), kHungSentence);
  EXPECT_TRUE(
      waitUntil([&] { return fx_.log().find("srt connection stopped after ") != std::string::npos; }, 10s))
      << fx_.log();
  listener_->hold(false);
  ASSERT_TRUE(waitUntil([&] { return running() && listener_->connections() >= 2; }, 30s)) << fx_.log();
}

// A path that drops everything is noticed the same way, and the run is back
// once it carries again.
TEST_F(NetworkFaults, ABlackholeIsNoticedAndLeft) {
  ASSERT_NO_FATAL_FAILURE(goLive());
  command("blackhole on");
  ASSERT_TRUE(waitUntil([&] { return reconnecting(); }, 15s)) << fx_.log();
  command("blackhole off");
  ASSERT_TRUE(waitUntil([&] { return running(); }, 30s)) << fx_.log();
}

// The site, having reported what it receives, says three times in a row
// that it gets nothing, while the encoder sends: the connection is made
// again.
TEST_F(NetworkFaults, TheSitesAnswerRestartsTheConnection) {
  ASSERT_NO_FATAL_FAILURE(goLive());
  site_.answer("/api/encoder/status", {200, R"({"live":true,"kbps":2800})"});
  site::heartbeat(*fx_.app);
  site_.answer("/api/encoder/status", {200, R"({"live":false,"kbps":0})"});
  for (int i = 0; i < app::kQuietBeats && running(); i++) site::heartbeat(*fx_.app);
  ASSERT_TRUE(waitUntil([&] { return reconnecting(); }, 10s)) << fx_.log();
  EXPECT_EQ(message(), kQuietSentence);
  site_.answer("/api/encoder/status", {200, R"({"live":true,"kbps":2800})"});
  ASSERT_TRUE(waitUntil([&] { return running() && listener_->connections() >= 2; }, 30s)) << fx_.log();
}

// Health is judged on the last seconds: after a burst of heavy loss the
// share sent again is high, and once the path is clean it falls and the
// connection reads "good" again, though the burst stays in the totals.
TEST_F(NetworkFaults, HealthRecoversAfterABurstOfLoss) {
  ASSERT_NO_FATAL_FAILURE(goLive());
  command("loss 20");
  const auto repeated = [&] { return fx_.state().Network && fx_.state().Network->retransmittedPercent > 10; };
  ASSERT_TRUE(waitUntil(repeated, 20s)) << fx_.log();
  // The stimulus: long enough that the burst would weigh on a share taken
  // since the connection began for minutes.
  std::this_thread::sleep_for(10s);
  command("clear");
  const auto good = [&] {
    const app::State s = fx_.state();
    return s.Network && s.Network->health == "good" && s.Network->retransmittedPercent < 1;
  };
  EXPECT_TRUE(waitUntil(good, 15s)) << (fx_.state().Network ? fx_.state().Network->health : "no network")
                                    << " "
                                    << (fx_.state().Network ? fx_.state().Network->retransmittedPercent : -1)
                                    << "\n"
                                    << fx_.log();
}

// 5 % loss each way at a 200 ms round trip: repeats carry the stream; in
// 20 s the run never reconnects, is never told too slow and keeps the full
// rendition.
TEST_F(NetworkFaults, NoMisfireAtFivePercentLossAndTwoHundredMilliseconds) {
  ASSERT_NO_FATAL_FAILURE(goLive({}, false, true));
  command("loss 5");
  command("delay 100");
  std::vector<std::string> seen;
  const auto until = Clock::now() + 20s;
  while (Clock::now() < until) {
    const app::State s = fx_.state();
    if (s.Phase != app::Phase::Running || !s.Message.empty()) seen.push_back(s.Message);
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(seen.empty()) << seen.front() << "\n" << fx_.log();
  EXPECT_EQ(listener_->connections(), 1);
  ASSERT_TRUE(fx_.state().Sending);
  EXPECT_FALSE(fx_.state().Sending->Lower);
  EXPECT_EQ(fx_.log().find("changing to the lower rendition"), std::string::npos) << fx_.log();
}

// Adaptive quality at standard quality over SRT: an upload capped at
// 1.5 Mbit/s for a minute cannot carry the full rendition (about 2.9
// Mbit/s). The main connection takes the lower rendition within 10 s of the
// cap and keeps a clean picture while it lasts; the full rendition is back
// within 30 s of the cap's end; one change each way; the backup keeps the
// chosen quality whole.
TEST_F(NetworkFaults, AShortUploadGetsTheLowerRenditionUntilItRecovers) {
  ASSERT_NO_FATAL_FAILURE(goLive({}, true, true));
  const auto full = fx_.state().Sending;
  ASSERT_TRUE(full);
  EXPECT_EQ(full->Size, "1280x720");
  EXPECT_EQ(full->Kbps, 2500);
  EXPECT_FALSE(full->Lower);

  command("rate 1500 up");
  const auto capped = Clock::now();
  ASSERT_TRUE(waitUntil([&] { return fx_.state().Sending && fx_.state().Sending->Lower; }, 10s)) << fx_.log();
  const app::State lowered = fx_.state();
  EXPECT_EQ(lowered.Sending->Size, "640x360");
  EXPECT_EQ(lowered.Sending->Kbps, 800);
  EXPECT_EQ(lowered.Phase, app::Phase::Running);
  ASSERT_TRUE(waitUntil(
      [&] { return message() == "Your connection is slow: sending at 640x360 until it recovers."; }, 10s))
      << message();
  EXPECT_NE(fx_.log().find("the upload is short ("), std::string::npos) << fx_.log();

  // The rest of the minute: the lower rendition carries the show.
  std::this_thread::sleep_until(capped + 60s);
  EXPECT_TRUE(fx_.state().Sending->Lower) << fx_.log();
  EXPECT_TRUE(running());

  command("clear");
  ASSERT_TRUE(waitUntil([&] { return fx_.state().Sending && !fx_.state().Sending->Lower; }, 30s))
      << fx_.log();
  EXPECT_TRUE(waitUntil([&] { return message().empty(); }, 5s)) << message();
  fx_.app->Stop();

  const std::string log = fx_.log();
  EXPECT_EQ(testing_support::countOf(log, "now sending the lower rendition"), 1u) << log;
  EXPECT_EQ(testing_support::countOf(log, "now sending the full rendition"), 1u) << log;
  EXPECT_EQ(listener_->connections(), 1) << log;

  // What the site got changes size where the connection changed
  // rendition; while the lower rendition was sent it came at the picture's
  // pace and decodes with hardly an error (the cap's first seconds lose
  // what the send buffer held).
  const auto got = std::filesystem::path(fx_.dir.path()) / "received.ts";
  testing_support::writeFile(got, listener_->received());
  const std::vector<testing_support::Picture> ps = testing_support::pictures(got);
  EXPECT_EQ(testing_support::widthRuns(ps), (std::vector<int>{1280, 640, 1280}));
  const auto lowerPictures =
      std::count_if(ps.begin(), ps.end(), [](const auto& p) { return p.width == 640; });
  const auto first = std::find_if(ps.begin(), ps.end(), [](const auto& p) { return p.width == 640; });
  const auto last = std::find_if(ps.rbegin(), ps.rend(), [](const auto& p) { return p.width == 640; });
  ASSERT_NE(first, ps.end());
  EXPECT_GE(static_cast<double>(lowerPictures) / (last->pts - first->pts), 25.0);
  // From two seconds after the change (the send buffer still held the
  // full rendition then) to a second before the change back: a lost
  // packet or two at most (each is reported in two or three lines).
  const std::string errors = testing_support::decodeErrors(got.string(), first->pts + 2, last->pts - 1);
  EXPECT_LE(testing_support::errorLines(errors), 6u) << errors;

  // The backup: one file, the chosen quality, no picture missing.
  const auto files = testing_support::filesIn(fx_.app->backupDir);
  ASSERT_EQ(files.size(), 1u);
  const std::vector<testing_support::Picture> kept = testing_support::pictures(files[0]);
  EXPECT_EQ(testing_support::widthRuns(kept), (std::vector<int>{1280}));
  for (std::size_t i = 1; i < kept.size(); i++) {
    ASSERT_NEAR(kept[i].pts - kept[i - 1].pts, 1.0 / 30, 0.002) << "picture " << i;
  }
}

}  // namespace
}  // namespace engine_test

namespace engine_test {
namespace {

// Over RTMP the relay cannot be measured from outside, but the site's
// answers still count: three in a row saying it gets nothing end the relays,
// and new ones begin.
TEST(RtmpQuietSite, TheSitesAnswerRestartsTheRelay) {
  EngineFixture fx;
  fx.fakeFFmpeg("echo frame=1 >&2\nread cmd\nexit 0", "echo frame=1 >&2; cat >/dev/null");
  testing_support::FakeSite site;
  site.answer("/api/encoder/config",
              {200, R"({"usable":true,"rtmp_url":"rtmp://127.0.0.1:9/app","rtmp_key":"k"})"});
  site.answer("/api/encoder/status", {200, R"({"live":true,"kbps":2500})"});
  pairWith(fx, site);
  ASSERT_FALSE(engine::Start(*fx.app, app::Mode::Live, "test", "test", "standard", false, false, false));
  ASSERT_TRUE(waitUntil([&] { return fx.state().Phase == app::Phase::Running && fx.state().Network; }, 15s))
      << fx.log();
  site::heartbeat(*fx.app);
  site.answer("/api/encoder/status", {200, R"({"live":false,"kbps":0})"});
  for (int i = 0; i < app::kQuietBeats; i++) site::heartbeat(*fx.app);
  ASSERT_TRUE(waitUntil([&] { return fx.state().Phase == app::Phase::Reconnecting; }, 10s)) << fx.log();
  EXPECT_EQ(fx.state().Message, kQuietSentence);
  site.answer("/api/encoder/status", {200, R"({"live":true,"kbps":2500})"});
  EXPECT_TRUE(
      waitUntil([&] { return fx.state().Phase == app::Phase::Running && fx.relayCalls().size() >= 2; }, 15s))
      << fx.log();
}

}  // namespace
}  // namespace engine_test
