// Live runs of the real encoder against devsite, with Debian's FFmpeg doing
// the capture (test picture and tone) and the sending.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "harness.h"
#include "util/text.h"

namespace {

using namespace std::chrono_literals;
using e2e::Json;
using testing_support::TempDir;

constexpr const char* kFFmpeg = "/usr/bin/ffmpeg";
constexpr const char* kNetworkSentence =
    "The connection to the server was lost. Trying again. Check the internet connection.";
constexpr const char* kNotPaired = "this encoder is no longer paired. Pair it again with a new code";
// Standard quality: 720 lines at 2500 kbit/s, the extra rendition 360 lines.
constexpr double kStandardKbps = 2500;

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string show(const Json& j) { return j.is_null() ? "(no state)" : j.dump(); }

class LiveRun : public ::testing::Test {
 protected:
  // Starts devsite and the encoder, pairs them and goes live; fails the test
  // (fatally) when a step does not work.
  void goLive(const std::string& ffmpeg, bool extra, const std::vector<std::string>& siteArgs = {}) {
    site_ = std::make_unique<e2e::DevSite>(dir_, siteArgs);
    ASSERT_EQ(site_->failure(), "");
    encoder_ = std::make_unique<e2e::Encoder>(dir_, ffmpeg);
    ASSERT_EQ(encoder_->failure(), "");

    auto paired = encoder_->post("/api/pair", {{"server", site_->url()}, {"code", site_->code()}});
    ASSERT_EQ(paired.status, 200) << paired.body << context();
    ASSERT_EQ(paired.json().value("paired", false), true) << paired.body;
    EXPECT_NE(paired.json().value("watch", ""), "") << paired.body;

    started_ = Clock::now();
    auto live = encoder_->post("/api/start", {{"mode", "live"},
                                              {"cam", "test"},
                                              {"mic", "test"},
                                              {"quality", "standard"},
                                              {"backup", "1"},
                                              {"extra", extra ? "1" : "0"}});
    ASSERT_EQ(live.status, 200) << live.body << context();
    ASSERT_EQ(live.json().value("mode", ""), "live") << live.body;
  }

  // Waits until FFmpeg runs and the site reports the stream as live.
  Json waitLive(std::chrono::milliseconds limit = 40s) {
    return encoder_->waitFor(
        [](const Json& s) {
          return s.value("phase", "") == "running" && s.value("server_live", false) &&
                 s.value("kbps", 0.0) > 0;
        },
        limit);
  }

  // Lets the run go on until it has lasted `span` since the start request.
  void holdUntil(std::chrono::seconds span) { std::this_thread::sleep_until(started_ + span); }

  // Stops the run and gives its length, from the start request to the stop.
  double stop() {
    auto stopped = encoder_->post("/api/stop", {});
    EXPECT_EQ(stopped.status, 200) << stopped.body;
    EXPECT_EQ(stopped.json().value("mode", ""), "idle") << stopped.body;
    return seconds(Clock::now() - started_);
  }

  // Waits until devsite has closed `count` recordings; gives them.
  std::vector<Json> waitClosed(size_t count) {
    std::vector<Json> closed;
    const auto deadline = Clock::now() + 15s;
    while (Clock::now() < deadline) {
      closed = site_->closedRecordings();
      if (closed.size() >= count) break;
      std::this_thread::sleep_for(200ms);
    }
    return closed;
  }

  std::string context() const {
    std::string out;
    if (encoder_) out += "\n--- encoder ---\n" + encoder_->console();
    if (site_) out += "\n--- devsite ---\n" + site_->console();
    return out;
  }

  // The main and extra recordings each hold H.264 and AAC at their height
  // and last about as long as the run; so does the single backup file.
  void checkFiles(const std::vector<Json>& recordings, const std::string& transport, double runSeconds) {
    ASSERT_EQ(recordings.size(), 2u) << site_->state().dump();
    for (const auto& r : recordings) {
      const std::string stream = r.value("stream", "");
      SCOPED_TRACE(stream);
      EXPECT_EQ(r.value("transport", ""), transport);
      const bool extra = util::endsWith(stream, "_360p");
      const e2e::Probe p = e2e::probe(r.value("path", ""));
      ASSERT_TRUE(p.ok) << p.error;
      EXPECT_EQ(p.video, "h264");
      EXPECT_EQ(p.audio, "aac");
      EXPECT_EQ(p.height, extra ? 360 : 720);
      std::printf("%s: %.1f s received of a %.1f s run\n", stream.c_str(), p.duration, runSeconds);
      EXPECT_GT(p.duration, runSeconds - 4);
      EXPECT_LT(p.duration, runSeconds + 1);
    }
    const auto backups = e2e::filesIn(encoder_->backupDir());
    ASSERT_EQ(backups.size(), 1u);
    const e2e::Probe b = e2e::probe(backups[0]);
    ASSERT_TRUE(b.ok) << b.error;
    EXPECT_EQ(b.video, "h264");
    EXPECT_EQ(b.audio, "aac");
    EXPECT_EQ(b.height, 720);
    EXPECT_GT(b.duration, runSeconds - 4);
    EXPECT_LT(b.duration, runSeconds + 1);
  }

  TempDir dir_;
  std::unique_ptr<e2e::DevSite> site_;
  std::unique_ptr<e2e::Encoder> encoder_;
  Clock::time_point started_;
};

// A wrapper around Debian's FFmpeg whose protocol list lacks "srt", so the
// encoder sends over RTMP.
std::string ffmpegWithoutSrt(const TempDir& dir) {
  return dir.write("ffmpeg-no-srt",
                   "#!/bin/sh\n"
                   "for a in \"$@\"; do\n"
                   "  if [ \"$a\" = \"-protocols\" ]; then\n"
                   "    /usr/bin/ffmpeg \"$@\" | grep -v '^ *srt *$'\n"
                   "    exit 0\n"
                   "  fi\n"
                   "done\n"
                   "exec /usr/bin/ffmpeg \"$@\"\n",
                   0755);
}

TEST_F(LiveRun, OverSrtWithPassphraseBackupAndExtraTheSiteReceivesBothRenditions) {
  ASSERT_NO_FATAL_FAILURE(goLive(kFFmpeg, /*extra=*/true));
  ASSERT_EQ(encoder_->state().value("transport", ""), "SRT");

  // The site's bitrate settles over its measuring window; the encoder shows
  // what the site reported at its last status report.
  const Json s = encoder_->waitFor(
      [](const Json& s) {
        const double kbps = s.value("kbps", 0.0);
        return s.value("phase", "") == "running" && s.value("server_live", false) &&
               kbps > kStandardKbps * 0.6 && kbps < kStandardKbps * 1.6;
      },
      45s);
  EXPECT_NEAR(s.value("kbps", 0.0), kStandardKbps, kStandardKbps * 0.6) << show(s) << context();
  EXPECT_EQ(s.value("server_live", false), true);
  EXPECT_EQ(s.value("viewers", 0), 3);

  holdUntil(10s);
  const double run = stop();
  ASSERT_NO_FATAL_FAILURE(checkFiles(waitClosed(2), "srt", run)) << context();
}

TEST_F(LiveRun, AnFFmpegWithoutSrtSendsBothRenditionsOverRtmp) {
  ASSERT_NO_FATAL_FAILURE(goLive(ffmpegWithoutSrt(dir_), /*extra=*/true));
  ASSERT_EQ(encoder_->state().value("transport", ""), "RTMP");

  const Json s = encoder_->waitFor(
      [](const Json& s) {
        const double kbps = s.value("kbps", 0.0);
        return s.value("phase", "") == "running" && s.value("server_live", false) &&
               kbps > kStandardKbps * 0.6 && kbps < kStandardKbps * 1.6;
      },
      45s);
  EXPECT_NEAR(s.value("kbps", 0.0), kStandardKbps, kStandardKbps * 0.6) << show(s) << context();

  holdUntil(10s);
  const double run = stop();
  ASSERT_NO_FATAL_FAILURE(checkFiles(waitClosed(2), "rtmp", run)) << context();
}

TEST_F(LiveRun, WhenTheIngestStopsTheRunReconnectsByItselfOnceItIsBack) {
  ASSERT_NO_FATAL_FAILURE(goLive(kFFmpeg, /*extra=*/false));
  Json s = waitLive();
  ASSERT_EQ(s.value("phase", ""), "running") << show(s) << context();
  std::printf("live %.1f s after the start\n", seconds(Clock::now() - started_));

  ASSERT_EQ(site_->post("/devsite/ingest", {{"on", "0"}}).status, 200);
  auto mark = Clock::now();
  s = encoder_->waitFor(
      [](const Json& s) {
        return s.value("phase", "") == "reconnecting" && s.value("message", "") == kNetworkSentence;
      },
      30s);
  EXPECT_EQ(s.value("phase", ""), "reconnecting") << show(s) << context();
  EXPECT_EQ(s.value("message", ""), kNetworkSentence);
  EXPECT_EQ(s.value("mode", ""), "live");
  std::printf("reconnecting %.1f s after the ingest stopped\n", seconds(Clock::now() - mark));

  // Long enough for an attempt to fail against the stopped ingest as well
  // (its connection time-out is 8 s).
  const auto failures = [this] {
    size_t n = 0;
    const std::string log = encoder_->console();
    for (auto at = log.find("ffmpeg stopped after"); at != std::string::npos;
         at = log.find("ffmpeg stopped after", at + 1)) {
      n++;
    }
    return n;
  };
  for (const auto deadline = Clock::now() + 25s; failures() < 2 && Clock::now() < deadline;) {
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_GE(failures(), 2u) << context();
  ASSERT_EQ(site_->post("/devsite/ingest", {{"on", "1"}}).status, 200);
  mark = Clock::now();
  // Back without any action: FFmpeg runs again and the site receives a
  // new stream and reports it live.
  s = encoder_->waitFor(
      [this](const Json& s) {
        if (s.value("phase", "") != "running" || !s.value("server_live", false)) return false;
        const Json site = site_->state();
        if (!site.is_object()) return false;
        for (const auto& r : site["recordings"]) {
          if (r.value("open", false) && r.value("bytes", 0) > 0) return true;
        }
        return false;
      },
      45s);
  EXPECT_EQ(s.value("phase", ""), "running") << show(s) << context();
  EXPECT_EQ(s.value("server_live", false), true) << show(s);
  EXPECT_EQ(s.value("message", ""), "");
  std::printf("live again %.1f s after the ingest came back\n", seconds(Clock::now() - mark));

  stop();
  // One backup per attempt, and each of them reads as a recording.
  const auto backups = e2e::filesIn(encoder_->backupDir());
  EXPECT_GE(backups.size(), 2u);
  for (const auto& f : backups) {
    SCOPED_TRACE(f);
    const e2e::Probe p = e2e::probe(f);
    EXPECT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.video, "h264");
  }
}

TEST_F(LiveRun, WhenTheSiteRefusesTheTokenTheRunEndsAsNoLongerPaired) {
  ASSERT_NO_FATAL_FAILURE(goLive(kFFmpeg, /*extra=*/false));
  Json s = waitLive();
  ASSERT_EQ(s.value("phase", ""), "running") << show(s) << context();

  // The site revokes the token and ends its stream.
  ASSERT_EQ(site_->post("/devsite/refuse", {{"on", "1"}}).status, 200);
  s = encoder_->waitFor([](const Json& s) { return s.value("message", "") == kNotPaired; }, 30s);
  EXPECT_EQ(s.value("mode", ""), "live") << show(s) << context();
  EXPECT_EQ(s.value("phase", ""), "reconnecting");
  EXPECT_EQ(s.value("message", ""), kNotPaired);

  // The run is given up: no further attempt reaches the site.
  const size_t recordings = site_->state()["recordings"].size();
  std::this_thread::sleep_for(4s);
  s = encoder_->state();
  EXPECT_EQ(s.value("phase", ""), "reconnecting") << show(s);
  EXPECT_EQ(s.value("message", ""), kNotPaired);
  EXPECT_EQ(site_->state()["recordings"].size(), recordings);
  EXPECT_EQ(s.value("paired", false), true);  // the stored pairing stays

  auto stopped = encoder_->post("/api/stop", {});
  EXPECT_EQ(stopped.json().value("mode", ""), "idle") << stopped.body;
}

}  // namespace
