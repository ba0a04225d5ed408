// Runs with Debian's real FFmpeg and its test picture and tone: a preview
// from Start to Stop, a live run with a backup to an SRT listener on
// loopback through the relay, and a live run whose server refuses the
// connection.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "engine/control.h"
#include "engine/run.h"
#include "support/engine_fixture.h"
#include "support/fake_site.h"
#include "support/ports.h"
#include "support/scoped_env.h"
#include "support/srt_listener.h"
#include "support/tls_terminator.h"
#include "util/fs.h"
#include "util/process.h"

namespace {

using namespace engine_test;
using testing_support::FakeSite;
using testing_support::freePort;
using testing_support::readyOn;
using testing_support::ScopedEnv;
using testing_support::TlsTerminator;

// The kinds of stream that ffprobe finds in a file, such as "audio,video"
// (each kind once: ffprobe lists the streams of an MPEG-TS program twice).
std::string streamTypes(const std::string& path) {
  const util::RunResult r =
      util::runCollect("/usr/bin/ffprobe",
                       {"-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0", path},
                       {std::chrono::seconds(10), false})
          .valueOr({});
  std::vector<std::string> types;
  for (const auto& t : util::split(r.output, '\n')) {
    if (!t.empty()) types.push_back(t);
  }
  std::sort(types.begin(), types.end());
  types.erase(std::unique(types.begin(), types.end()), types.end());
  return util::join(types, ",");
}

TEST(FFmpegRunTasks, PreviewFromStartToStop) {
  if (::access(kFFmpeg, X_OK) != 0) GTEST_SKIP() << "no " << kFFmpeg;
  EngineFixture fx(kFFmpeg);
  ASSERT_FALSE(engine::Start(*fx.app, app::Mode::Preview, "test", "test", "low", true, false, false));
  ASSERT_TRUE(waitUntil(
      [&] {
        const auto s = fx.state();
        return s.Phase == app::Phase::Running && s.HasFrame && s.FPS > 20 && s.Level > -60 && s.Level < 0;
      },
      15s))
      << fx.log();
  const auto s = fx.state();
  EXPECT_EQ(s.Mode, app::Mode::Preview);
  EXPECT_LT(s.FPS, 40);
  EXPECT_EQ(s.Message, "");
  app::Picture picture;
  {
    util::MutexLock l(fx.app->mu);
    EXPECT_GT(fx.app->frames, 0);
    picture = fx.app->frame;
  }
  ASSERT_TRUE(picture);
  ASSERT_GT(picture->size(), 4u);
  EXPECT_EQ(static_cast<unsigned char>((*picture)[0]), 0xFF);
  EXPECT_EQ(static_cast<unsigned char>((*picture)[1]), 0xD8);
  EXPECT_EQ(static_cast<unsigned char>((*picture)[picture->size() - 2]), 0xFF);
  EXPECT_EQ(static_cast<unsigned char>((*picture)[picture->size() - 1]), 0xD9);
  // A preview never records a backup.
  EXPECT_FALSE(std::filesystem::exists(fx.app->backupDir));

  const auto running = childrenNamed("ffmpeg");
  ASSERT_EQ(running.size(), 1u);
  const auto t0 = Clock::now();
  fx.app->Stop();
  EXPECT_LT(secondsSince(t0), 2.0);
  const auto after = fx.state();
  EXPECT_EQ(after.Mode, app::Mode::Idle);
  EXPECT_EQ(after.Phase, app::Phase::None);
  EXPECT_FALSE(after.HasFrame);
  EXPECT_EQ(after.Level, -90);
  EXPECT_EQ(after.FPS, 0);
  EXPECT_TRUE(processGone(running[0]));
  // The quit request ended FFmpeg cleanly: nothing was logged for the attempt.
  EXPECT_EQ(fx.log().find("ffmpeg stopped after"), std::string::npos) << fx.log();
}

TEST(FFmpegRunTasks, LiveToAnSRTListenerWithABackup) {
  if (::access(kFFmpeg, X_OK) != 0) GTEST_SKIP() << "no " << kFFmpeg;
  EngineFixture fx(kFFmpeg);
  const int port = freePort(SOCK_DGRAM);
  const std::string passphrase = "pass phrase 0123";
  const std::string received = fx.dir.file("received.ts");
  // The listener reads the passphrase as the caller writes it into its address.
  auto listener = util::ChildProcess::start(
      kFFmpeg,
      {"-hide_banner", "-nostdin", "-loglevel", "error", "-i",
       "srt://127.0.0.1:" + std::to_string(port) + "?mode=listener&passphrase=pass+phrase+0123&pbkeylen=16",
       "-c", "copy", "-f", "mpegts", received});
  ASSERT_TRUE(listener) << listener.error().text;
  ASSERT_TRUE(waitUntil([&] { return readyOn((*listener)->pid(), port, SOCK_DGRAM); })) << "no SRT listener";

  FakeSite site;
  site.answer("/api/encoder/config",
              {200, R"({"usable":true,"srt":"srt://127.0.0.1:)" + std::to_string(port) +
                        R"(","passphrase":")" + passphrase + R"(","watch":"https://watch.example/1"})"});
  pairWith(fx, site);
  ASSERT_FALSE(engine::Start(*fx.app, app::Mode::Live, "test", "test", "low", true, false, false));
  ASSERT_TRUE(waitUntil([&] { return fx.state().Phase == app::Phase::Running; }, 15s)) << fx.log();
  // Until the stream has reached the listener and the backup has grown.
  const auto backupSize = [&] {
    std::error_code ec;
    std::uintmax_t size = 0;
    for (const auto& e : std::filesystem::directory_iterator(fx.app->backupDir, ec)) size += e.file_size(ec);
    return size;
  };
  const auto receivedSize = [&] {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(received, ec);
    return ec ? 0 : size;
  };
  EXPECT_TRUE(waitUntil([&] { return receivedSize() >= 64 * 1024 && backupSize() >= 64 * 1024; }, 30s))
      << fx.log();
  EXPECT_EQ(fx.state().Phase, app::Phase::Running) << fx.log();
  EXPECT_EQ(fx.state().Watch, "https://watch.example/1");
  const auto t0 = Clock::now();
  fx.app->Stop();
  EXPECT_LT(secondsSince(t0), 3.0);  // FFmpeg heeds the quit request while connected
  EXPECT_EQ(fx.state().Mode, app::Mode::Idle);

  // The backup copy is a readable MPEG-TS file with picture and sound.
  std::vector<std::string> backups;
  for (const auto& e : std::filesystem::directory_iterator(fx.app->backupDir)) backups.push_back(e.path());
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(streamTypes(backups[0]), "audio,video");

  // The listener got the stream.
  (*listener)->kill();
  (*listener)->wait();
  EXPECT_GT(std::filesystem::file_size(received), 0u);
  EXPECT_EQ(fx.log().find(passphrase), std::string::npos) << fx.log();
  EXPECT_EQ(fx.log().find("pass+phrase+0123"), std::string::npos) << fx.log();
}

// A server that refuses: only the relay fails, again and again, each time
// shown with the connection sentence and followed by a fresh configuration
// and, 2 s later, a new relay; the capture FFmpeg keeps running (no plain
// retry, nothing logged for it) and keeps writing the one backup file.
TEST(FFmpegRunTasks, LiveWithoutAServerKeepsCapturingAndRetriesTheRelay) {
  if (::access(kFFmpeg, X_OK) != 0) GTEST_SKIP() << "no " << kFFmpeg;
  EngineFixture fx(kFFmpeg);
  const int port = freePort(SOCK_STREAM);
  FakeSite site;
  site.answer("/api/encoder/config",
              {200, R"({"usable":true,"rtmp_url":"rtmp://127.0.0.1:)" + std::to_string(port) +
                        R"(/app//","rtmp_key":"sk_live_secret"})"});
  pairWith(fx, site);
  ASSERT_FALSE(engine::Start(*fx.app, app::Mode::Live, "test", "test", "low", true, false, false));
  ASSERT_TRUE(waitUntil([&] { return fx.state().Phase == app::Phase::Reconnecting; }, 10s)) << fx.log();
  const auto shown = fx.state();
  const auto relayFailures = [&] {
    size_t n = 0;
    const std::string log = fx.log();
    for (size_t at = log.find("ffmpeg relay stopped after"); at != std::string::npos;
         at = log.find("ffmpeg relay stopped after", at + 1)) {
      n++;
    }
    return n;
  };
  std::vector<pid_t> captures;
  ASSERT_TRUE(waitUntil(
      [&] {
        // The capture FFmpeg is the one child with the copy's pipe.
        for (pid_t pid : childrenNamed("ffmpeg")) {
          const auto cmd = util::readFile("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
          if (cmd.find("pipe:3") != std::string::npos &&
              std::find(captures.begin(), captures.end(), pid) == captures.end()) {
            captures.push_back(pid);
          }
        }
        return relayFailures() >= 3;
      },
      20s))
      << fx.log();
  const auto during = fx.state();
  fx.app->Stop();

  EXPECT_EQ(shown.Message,
            "The connection to the server was lost. Trying again. Check the internet connection.");
  EXPECT_EQ(during.Phase, app::Phase::Reconnecting);
  EXPECT_EQ(during.Message, shown.Message);
  EXPECT_EQ(captures.size(), 1u);
  // Each failed relay is followed by a fetch of the configuration, then the
  // 2 s pause.
  const auto reqs = site.requests("/api/encoder/config");
  ASSERT_GE(reqs.size(), 3u);
  for (size_t i = 2; i < reqs.size(); i++) {
    const double gap = std::chrono::duration<double>(reqs[i].at - reqs[i - 1].at).count();
    EXPECT_GE(gap, 2.0) << i;
    EXPECT_LT(gap, 6.0) << i;
  }
  const std::string log = fx.log();
  EXPECT_EQ(log.find("ffmpeg stopped after"), std::string::npos) << log;
  EXPECT_NE(log.find("rtmp://127.0.0.1:" + std::to_string(port) + "/app/***"), std::string::npos) << log;
  EXPECT_EQ(log.find("sk_live_secret"), std::string::npos) << log;
  std::vector<std::string> backups;
  for (const auto& e : std::filesystem::directory_iterator(fx.app->backupDir)) backups.push_back(e.path());
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(streamTypes(backups[0]), "audio,video");
}

// An RTMP ingest on loopback: FFmpeg listening for one publisher.
std::unique_ptr<util::ChildProcess> rtmpIngest(int port, const std::string& file) {
  auto started =
      util::ChildProcess::start(kFFmpeg, {"-hide_banner", "-loglevel", "error", "-listen", "1", "-i",
                                          "rtmp://127.0.0.1:" + std::to_string(port) + "/app/any", "-c",
                                          "copy", "-f", "flv", "-y", file});
  if (!started) return nullptr;
  if (!waitUntil([&] { return readyOn((*started)->pid(), port, SOCK_STREAM); }, 10s)) return nullptr;
  return std::move(*started);
}

// Something on the way to an RTMPS site poses as it with a certificate of
// its own (a TLS terminator in front of the ingest). The relay checks the
// certificate: against the system's trusted certificates it refuses, the
// user reads why, and the terminator never reads a byte in clear, the key
// least of all. Without certificates to check by, nothing is sent either.
// Trusted by name ($SSL_CERT_FILE naming its certificate), the same
// terminator is let through: the relay really checks by the file it finds.
// First, the relay as it would be without the check: the terminator reads
// the key.
TEST(FFmpegRunTasks, RtmpsSendsOnlyToASiteWhoseCertificateHolds) {
  if (::access(kFFmpeg, X_OK) != 0) GTEST_SKIP() << "no " << kFFmpeg;
  if (::access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/openssl";
  constexpr const char* kKey = "sk_live_tls_secret";
  {
    testing_support::TempDir dir;
    const int ingestPort = freePort(SOCK_STREAM);
    auto ingest = rtmpIngest(ingestPort, dir.file("in.flv"));
    ASSERT_TRUE(ingest);
    TlsTerminator tls(ingestPort);
    ASSERT_EQ(tls.failure(), "");
    auto r = util::runCollect(
        kFFmpeg,
        {"-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30",
         "-t", "1", "-c:v", "libx264", "-f", "flv", "-tls_verify", "0",
         "rtmps://127.0.0.1:" + std::to_string(tls.port()) + "/app/" + kKey},
        {20s, false});
    ASSERT_TRUE(r);
    EXPECT_NE(tls.clearText().find(kKey), std::string::npos) << "the terminator did not read the key";
  }

  struct Case {
    const char* name;
    std::optional<std::string> certFile;  // $SSL_CERT_FILE; "tls" for the terminator's own
    const char* message;                  // nullptr: the stream reaches the ingest
  } cases[] = {
      {"system certificates", std::nullopt, engine::kCertificateSentence},
      {"no certificates", std::string("/nonexistent/cert.pem"), engine::kNoTrustSentence},
      {"the terminator trusted", std::string("tls"), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir;
    const int ingestPort = freePort(SOCK_STREAM);
    auto ingest = rtmpIngest(ingestPort, dir.file("in.flv"));
    ASSERT_TRUE(ingest);
    TlsTerminator tls(ingestPort);
    ASSERT_EQ(tls.failure(), "");
    std::optional<std::string> certFile = c.certFile;
    if (certFile == "tls") certFile = tls.certificate();
    const ScopedEnv env("SSL_CERT_FILE", certFile);

    EngineFixture fx(kFFmpeg);
    FakeSite site;
    site.answer("/api/encoder/config",
                {200, R"({"usable":true,"rtmp_url":"rtmps://127.0.0.1:)" + std::to_string(tls.port()) +
                          R"(/app","rtmp_key":")" + kKey + R"("})"});
    pairWith(fx, site);
    ASSERT_FALSE(engine::Start(*fx.app, app::Mode::Live, "test", "test", "low", false, false, false));
    if (c.message != nullptr) {
      ASSERT_TRUE(waitUntil([&] { return fx.state().Message == c.message; }, 20s))
          << fx.state().Message << "\n"
          << fx.log();
      EXPECT_EQ(fx.state().Phase, app::Phase::Reconnecting);
      fx.app->Stop();
      EXPECT_EQ(tls.clearText(), "");
    } else {
      ASSERT_TRUE(waitUntil([&] { return fx.state().Phase == app::Phase::Running; }, 20s)) << fx.log();
      fx.app->Stop();
      EXPECT_NE(tls.clearText().find(kKey), std::string::npos);
    }
    EXPECT_EQ(fx.log().find(kKey), std::string::npos) << fx.log();
  }
}

// An SRT connection without a passphrase sends the stream in clear: the
// log says so once for the connection and the State while it sends; with
// a passphrase neither does. Once stopped, nothing is sent and the State
// says nothing.
TEST(FFmpegRunTasks, SrtWithoutAPassphraseIsToldUnencrypted) {
  if (::access(kFFmpeg, X_OK) != 0) GTEST_SKIP() << "no " << kFFmpeg;
  const struct {
    std::string passphrase;
    bool unencrypted;
  } cases[] = {{"", true}, {"pass+phrase+0123", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.passphrase);
    testing_support::ListenerOptions options;
    options.passphrase = c.passphrase;
    testing_support::TestListener listener(options);
    EngineFixture fx(kFFmpeg);
    FakeSite site;
    site.answer("/api/encoder/config",
                {200, R"({"usable":true,"srt":"srt://127.0.0.1:)" + std::to_string(listener.port()) +
                          R"(","passphrase":")" + c.passphrase + R"("})"});
    pairWith(fx, site);
    ASSERT_FALSE(engine::Start(*fx.app, app::Mode::Live, "test", "test", "low", false, false, false));
    ASSERT_TRUE(waitUntil(
        [&] {
          const auto s = fx.state();
          return s.Phase == app::Phase::Running && s.Network.has_value();
        },
        20s))
        << fx.log();
    EXPECT_EQ(fx.state().Unencrypted, c.unencrypted);
    const std::string log = fx.log();
    size_t told = 0;
    for (size_t at = log.find(engine::kUnencryptedSrt); at != std::string::npos;
         at = log.find(engine::kUnencryptedSrt, at + 1)) {
      told++;
    }
    EXPECT_EQ(told, c.unencrypted ? 1u : 0u) << log;
    fx.app->Stop();
    EXPECT_FALSE(fx.state().Unencrypted);
  }
}

}  // namespace
