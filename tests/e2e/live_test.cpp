// Live runs of the real encoder against devsite, with Debian's FFmpeg doing
// the capture (test picture and tone) and the sending.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "harness.h"
#include "support/processes.h"
#include "support/wait.h"
#include "util/text.h"

namespace {

using namespace std::chrono_literals;
using e2e::Json;
using testing_support::TempDir;
using testing_support::waitUntil;

constexpr const char* kFFmpeg = "/usr/bin/ffmpeg";
constexpr const char* kNetworkSentence =
    "The connection to the server was lost. Trying again. Check the internet connection.";
constexpr const char* kNotPaired =
    "This encoder is no longer paired with the site. Disconnect it, then pair it again with a new code.";
// Standard quality: 720 lines at 2500 kbit/s, the extra rendition 360 lines.
constexpr double kStandardKbps = 2500;
// The frame rate of every rendition.
constexpr double kFramesPerSecond = 30;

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

  // A live run through an outage of the ingest (over "srt" or "rtmp").
  void outage(const std::string& transport);

  // Lets the run go on until it has lasted `span` since the start request.
  void holdUntil(std::chrono::seconds span) { std::this_thread::sleep_until(started_ + span); }

  // How long a run lasted and how much picture its capture made.
  struct RunLength {
    double wall = 0;  // from the start request to the stop request
    // Seconds of picture: the wall time at the pace the capture reported
    // last (FFmpeg's frame rate is its frames over its own running time).
    // On a busy computer the test sources are made slower than real time,
    // and the files hold what was made, not what the clock says.
    double made = 0;
  };

  // Stops the run and gives its length (an SRT connection lingers for the
  // site's latency before Stop answers).
  RunLength stop() {
    const double fps =
        encoder_->waitFor([](const Json& s) { return s.value("fps", 0.0) > 0; }, 5s).value("fps", 0.0);
    EXPECT_GT(fps, 0) << "the capture reports no frame rate";
    const auto asked = Clock::now();
    auto stopped = encoder_->post("/api/stop", {});
    EXPECT_EQ(stopped.status, 200) << stopped.body;
    EXPECT_EQ(stopped.json().value("mode", ""), "idle") << stopped.body;
    const double wall = seconds(asked - started_);
    return {wall, wall * std::min(1.0, fps / kFramesPerSecond)};
  }

  // Waits until devsite has closed `count` recordings; gives them.
  std::vector<Json> waitClosed(size_t count) {
    std::vector<Json> closed;
    waitUntil(
        [&] {
          closed = site_->closedRecordings();
          return closed.size() >= count;
        },
        15s, 200ms);
    return closed;
  }

  std::string context() const {
    std::string out;
    if (encoder_) out += "\n--- encoder ---\n" + encoder_->console();
    if (site_) out += "\n--- devsite ---\n" + site_->console();
    return out;
  }

  // The main and extra recordings each hold H.264 and AAC at their height
  // and as much picture as the capture made; so does the single backup file,
  // which the encoder's State names as the file saved, as large as on disk
  // and written for as long as the run lasted.
  void checkFiles(const std::vector<Json>& recordings, const std::string& transport, const RunLength& run) {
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
      std::printf("%s: %.1f s received of %.1f s made in a %.1f s run\n", stream.c_str(), p.duration,
                  run.made, run.wall);
      EXPECT_GT(p.duration, run.made - 4);
      EXPECT_LT(p.duration, run.wall + 1);
    }
    const auto backups = e2e::filesIn(encoder_->backupDir());
    ASSERT_EQ(backups.size(), 1u);
    const e2e::Probe b = e2e::probe(backups[0]);
    ASSERT_TRUE(b.ok) << b.error;
    EXPECT_EQ(b.video, "h264");
    EXPECT_EQ(b.audio, "aac");
    EXPECT_EQ(b.height, 720);
    EXPECT_GT(b.duration, run.made - 4);
    EXPECT_LT(b.duration, run.wall + 1);
    const Json s = encoder_->state();
    EXPECT_TRUE(s["recording"].is_null()) << show(s);
    ASSERT_TRUE(s["saved"].is_object()) << show(s);
    EXPECT_EQ(s["saved"].value("path", ""), backups[0]);
    EXPECT_EQ(s["saved"].value("file", ""), std::filesystem::path(backups[0]).filename().string());
    EXPECT_EQ(s["saved"].value("bytes", std::int64_t{-1}),
              static_cast<std::int64_t>(std::filesystem::file_size(backups[0])));
    EXPECT_GT(s["saved"].value("seconds", 0.0), run.wall - 4);
    EXPECT_LT(s["saved"].value("seconds", 0.0), run.wall + 1);
  }

  TempDir dir_;
  std::unique_ptr<e2e::DevSite> site_;
  std::unique_ptr<e2e::Encoder> encoder_;
  Clock::time_point started_;
};

// A wrapper around Debian's FFmpeg whose protocol list lacks "srt" (the
// encoder sends SRT itself all the same).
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

// The encoder sends SRT itself, whatever the FFmpeg's protocol list says; no
// process on this machine shows the passphrase in its arguments.
TEST_F(LiveRun, OverSrtWithPassphraseBackupAndExtraTheSiteReceivesBothRenditions) {
  const std::string passphrase = "NoCommandLine4242";
  ASSERT_NO_FATAL_FAILURE(goLive(ffmpegWithoutSrt(dir_), /*extra=*/true, {"-passphrase", passphrase}));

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
  EXPECT_EQ(s.value("transport", ""), "SRT");
  EXPECT_TRUE(encoder_->relayPids().empty());
  // devsite, the test's own site, is given it on its command line.
  for (const std::string& line : testing_support::commandLinesHolding(passphrase)) {
    EXPECT_NE(line.find("/devsite "), std::string::npos) << line;
  }
  const Json network = s.value("network", Json());
  ASSERT_TRUE(network.is_object()) << show(s);
  EXPECT_EQ(network.value("health", ""), "good") << show(s);
  EXPECT_GT(network.value("through_kbps", 0.0), 0) << show(s);

  holdUntil(10s);
  const RunLength run = stop();
  ASSERT_NO_FATAL_FAILURE(checkFiles(waitClosed(2), "srt", run)) << context();
}

TEST_F(LiveRun, ASiteWithoutSrtGetsBothRenditionsOverRtmp) {
  ASSERT_NO_FATAL_FAILURE(goLive(kFFmpeg, /*extra=*/true, {"-no-srt"}));

  const Json s = encoder_->waitFor(
      [](const Json& s) {
        const double kbps = s.value("kbps", 0.0);
        return s.value("phase", "") == "running" && s.value("server_live", false) &&
               kbps > kStandardKbps * 0.6 && kbps < kStandardKbps * 1.6;
      },
      45s);
  EXPECT_NEAR(s.value("kbps", 0.0), kStandardKbps, kStandardKbps * 0.6) << show(s) << context();
  EXPECT_EQ(s.value("transport", ""), "RTMP");
  EXPECT_EQ(encoder_->relayPids().size(), 2u);
  EXPECT_EQ(s.value("network", Json()).value("health", ""), "good") << show(s);

  holdUntil(10s);
  const RunLength run = stop();
  ASSERT_NO_FATAL_FAILURE(checkFiles(waitClosed(2), "rtmp", run)) << context();
}

// A 30 s outage of the site's ingest during a live run with the backup and
// the extra rendition: only the relay reconnects. The capture FFmpeg keeps
// its process throughout, the backup is one file without a hole, every
// "reconnecting" shows the connection sentence, the run is back by itself
// within 5 s of the ingest's return, and the site gets new streams of both
// renditions that begin on a key frame and decode without an error. The
// State counts the failed tries and the seconds to the next while the
// backup file goes on growing, and shows neither once running again.
void LiveRun::outage(const std::string& transport) {
  ASSERT_NO_FATAL_FAILURE(
      goLive(kFFmpeg, /*extra=*/true,
             transport == "rtmp" ? std::vector<std::string>{"-no-srt"} : std::vector<std::string>{}));
  // Whether devsite receives two streams other than `old`, each of more than
  // `bytes` so far.
  const auto bothReceiving = [this](const std::vector<std::string>& old, long long bytes = 0) {
    const Json site = site_->state();
    if (!site.is_object()) return false;
    size_t n = 0;
    for (const auto& r : site["recordings"]) {
      const std::string path = r.value("path", "");
      if (r.value("open", false) && r.value("bytes", 0LL) > bytes &&
          std::find(old.begin(), old.end(), path) == old.end()) {
        n++;
      }
    }
    return n == 2;
  };
  Json s = encoder_->waitFor(
      [&](const Json& s) { return s.value("phase", "") == "running" && bothReceiving({}); }, 40s);
  ASSERT_EQ(s.value("phase", ""), "running") << show(s) << context();
  ASSERT_EQ(s.value("transport", ""), transport == "srt" ? "SRT" : "RTMP");
  const pid_t capture = encoder_->capturePid();
  ASSERT_GT(capture, 0) << context();
  // The stimulus: the run streams for a while before the outage.
  std::this_thread::sleep_for(3s);
  std::vector<std::string> before;
  const Json earlier = site_->state();
  for (const auto& r : earlier["recordings"]) before.push_back(r.value("path", ""));

  ASSERT_EQ(site_->post("/devsite/ingest", {{"on", "0"}}).status, 200);
  const auto off = Clock::now();
  bool reconnecting = false;
  std::vector<std::string> wrong;
  std::int64_t tries = 0, longestWait = 0, recorded = 0;
  std::string backup;
  while (Clock::now() < off + 30s) {
    s = encoder_->state();
    if (s.value("phase", "") == "reconnecting") {
      reconnecting = true;
      if (s.value("message", "") != kNetworkSentence) wrong.push_back(s.value("message", ""));
      tries = std::max(tries, s.value("tries", std::int64_t{0}));
      longestWait = std::max(longestWait, s.value("retry_in", std::int64_t{0}));
    }
    if (s["recording"].is_object()) {
      if (backup.empty()) backup = s["recording"].value("path", "");
      EXPECT_EQ(s["recording"].value("path", ""), backup);
      EXPECT_EQ(s["recording"].value("problem", "?"), "");
      recorded = s["recording"].value("bytes", std::int64_t{0});
    }
    EXPECT_EQ(s.value("mode", ""), "live");
    EXPECT_EQ(encoder_->capturePid(), capture) << "the capture FFmpeg was restarted";
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_TRUE(reconnecting) << context();
  EXPECT_TRUE(wrong.empty()) << wrong.front();
  // Failed tries are counted, and the next is due within the longest pause.
  std::printf("%s: %lld tries counted, the longest wait %lld s\n", transport.c_str(),
              static_cast<long long>(tries), static_cast<long long>(longestWait));
  EXPECT_GE(tries, 2);
  EXPECT_GE(longestWait, 1);
  EXPECT_LE(longestWait, 10);
  EXPECT_NE(backup, "");
  EXPECT_GT(recorded, 0);

  ASSERT_EQ(site_->post("/devsite/ingest", {{"on", "1"}}).status, 200);
  const auto on = Clock::now();
  s = encoder_->waitFor([](const Json& s) { return s.value("phase", "") == "running"; }, 20s);
  const double back = seconds(Clock::now() - on);
  std::printf("%s: running again %.1f s after the ingest came back\n", transport.c_str(), back);
  EXPECT_EQ(s.value("phase", ""), "running") << show(s) << context();
  // Within the pause between relays of that moment (after a 30 s outage it
  // can be the longest, 10 s), plus the relay's own start.
  EXPECT_LE(back, 10.0 + 5.0) << context();
  EXPECT_EQ(s.value("message", ""), "");
  EXPECT_EQ(s.value("tries", -1), 0) << show(s);
  EXPECT_EQ(s.value("retry_in", -1), 0) << show(s);
  EXPECT_TRUE(waitUntil([&] { return bothReceiving(before); }, 15s, 250ms))
      << site_->state().dump() << context();
  // Until both new streams hold a few seconds of the extra rendition's rate
  // (800 kbit/s).
  EXPECT_TRUE(waitUntil([&] { return bothReceiving(before, 256 * 1024); }, 30s, 250ms))
      << site_->state().dump() << context();
  EXPECT_EQ(encoder_->capturePid(), capture);
  const RunLength run = stop();

  // The new streams, once devsite has closed them.
  std::vector<Json> fresh;
  for (const auto& r : waitClosed(4)) {
    const std::string path = r.value("path", "");
    if (std::find(before.begin(), before.end(), path) == before.end()) fresh.push_back(r);
  }
  ASSERT_EQ(fresh.size(), 2u) << site_->state().dump();
  for (const auto& r : fresh) {
    const std::string stream = r.value("stream", ""), path = r.value("path", "");
    SCOPED_TRACE(stream);
    EXPECT_EQ(r.value("transport", ""), transport);
    const e2e::Probe p = e2e::probe(path);
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.height, util::endsWith(stream, "_360p") ? 360 : 720);
    EXPECT_EQ(p.audio, "aac");
    const auto packets = e2e::videoPackets(path);
    ASSERT_FALSE(packets.empty());
    EXPECT_TRUE(packets.front().key) << "the stream does not begin on a key frame";
    EXPECT_EQ(e2e::decodeErrors(path), "");
  }

  // One backup for the whole run, without a hole.
  const auto backups = e2e::filesIn(encoder_->backupDir());
  ASSERT_EQ(backups.size(), 1u);
  const e2e::Probe b = e2e::probe(backups[0]);
  ASSERT_TRUE(b.ok) << b.error;
  EXPECT_EQ(b.height, 720);
  EXPECT_GT(b.duration, run.made - 4);
  const auto packets = e2e::videoPackets(backups[0]);
  const double gap = e2e::largestVideoGap(packets);
  std::printf("%s: backup %.1f s of %.1f s made in a %.1f s run, largest gap between video packets %.3f s\n",
              transport.c_str(), b.duration, run.made, run.wall, gap);
  EXPECT_LE(gap, 0.5);
}

TEST_F(LiveRun, ASrtOutageCostsOnlyTheConnection) { outage("srt"); }

TEST_F(LiveRun, AnRtmpOutageCostsOnlyTheRelay) { outage("rtmp"); }

// A server that refuses (RTMP: nginx is not there) or is absent (SRT: no
// listener) from the start, with the backup on and off: every "reconnecting"
// shows the connection sentence, and the capture FFmpeg is never restarted
// (no plain retry), while relay after relay fails.
TEST(LiveSentences, ARefusingOrAbsentServerGivesTheConnectionSentence) {
  const struct {
    const char* transport;
    bool backup;
    std::chrono::seconds watch;  // long enough for a relay to fail (SRT: its 8 s connect)
  } cases[] = {{"rtmp", true, 8s}, {"rtmp", false, 8s}, {"srt", true, 14s}, {"srt", false, 14s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.transport) + (c.backup ? " with backup" : " without backup"));
    TempDir dir;
    const bool rtmp = std::string(c.transport) == "rtmp";
    e2e::DevSite site(dir, rtmp ? std::vector<std::string>{"-no-srt"} : std::vector<std::string>{});
    ASSERT_EQ(site.failure(), "");
    e2e::Encoder encoder(dir, kFFmpeg);
    ASSERT_EQ(encoder.failure(), "");
    ASSERT_EQ(encoder.post("/api/pair", {{"server", site.url()}, {"code", site.code()}}).status, 200);
    ASSERT_EQ(site.post("/devsite/ingest", {{"on", "0"}}).status, 200);
    auto live = encoder.post("/api/start", {{"mode", "live"},
                                            {"cam", "test"},
                                            {"mic", "test"},
                                            {"quality", "low"},
                                            {"backup", c.backup ? "1" : "0"},
                                            {"extra", "0"}});
    ASSERT_EQ(live.status, 200) << live.body;

    pid_t capture = -1;
    int reconnecting = 0;
    std::vector<std::string> wrong;
    for (const auto until = Clock::now() + c.watch; Clock::now() < until;) {
      const Json s = encoder.state();
      if (s.value("phase", "") == "reconnecting") {
        reconnecting++;
        if (s.value("message", "") != kNetworkSentence) wrong.push_back(s.value("message", ""));
      }
      const pid_t now = encoder.capturePid();
      if (capture < 0) capture = now;
      if (now > 0) {
        EXPECT_EQ(now, capture) << "the capture FFmpeg was restarted";
      }
      std::this_thread::sleep_for(200ms);
    }
    encoder.post("/api/stop", {});
    const std::string console = encoder.console();
    EXPECT_GT(reconnecting, 0) << console;
    EXPECT_TRUE(wrong.empty()) << wrong.front();
    EXPECT_EQ(console.find("ffmpeg stopped after"), std::string::npos) << console;
    EXPECT_NE(console.find(rtmp ? "ffmpeg relay stopped after" : "srt connection stopped after"),
              std::string::npos)
        << console;
    EXPECT_EQ(e2e::filesIn(encoder.backupDir()).size(), c.backup ? 1u : 0u);
  }
}

TEST_F(LiveRun, WhenTheSiteRefusesTheTokenTheRunEndsAsNoLongerPaired) {
  ASSERT_NO_FATAL_FAILURE(goLive(kFFmpeg, /*extra=*/false));
  Json s = waitLive();
  ASSERT_EQ(s.value("phase", ""), "running") << show(s) << context();

  // The site revokes the token and ends its stream: the run ends, nothing
  // of it runs, and the page is told what to do.
  ASSERT_EQ(site_->post("/devsite/refuse", {{"on", "1"}}).status, 200);
  s = encoder_->waitFor([](const Json& s) { return s.value("mode", "") == "idle"; }, 30s);
  EXPECT_EQ(s.value("mode", ""), "idle") << show(s) << context();
  EXPECT_EQ(s.value("phase", "x"), "");
  EXPECT_EQ(s.value("message", ""), kNotPaired);
  EXPECT_EQ(s.value("paired", false), true);  // the stored pairing stays
  EXPECT_TRUE(waitUntil([&] { return encoder_->capturePid() == -1 && encoder_->relayPids().empty(); }, 10s))
      << context();
  s = encoder_->state();
  for (const char* figure : {"fps", "kbps", "dropped", "uptime", "viewers"}) {
    EXPECT_EQ(s.value(figure, -1.0), 0) << figure << " " << show(s);
  }
  EXPECT_EQ(s.value("level", 0.0), -90) << show(s);
  EXPECT_EQ(s.value("has_frame", true), false) << show(s);
  EXPECT_EQ(s.value("server_live", true), false) << show(s);

  // No further attempt reaches the site (a while in which nothing may
  // happen).
  const size_t recordings = site_->state()["recordings"].size();
  std::this_thread::sleep_for(4s);
  s = encoder_->state();
  EXPECT_EQ(s.value("mode", ""), "idle") << show(s);
  EXPECT_EQ(s.value("message", ""), kNotPaired);
  EXPECT_EQ(site_->state()["recordings"].size(), recordings);

  auto stopped = encoder_->post("/api/stop", {});
  EXPECT_EQ(stopped.json().value("mode", ""), "idle") << stopped.body;
}

}  // namespace
