// One FFmpeg attempt against small fake FFmpeg scripts: the quit request and
// the kill, the tee failure marker, an overlong error line, a broken preview
// stream, a program that cannot start, and the backup path.

#include "engine/run.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <regex>

#include "app/server_cfg.h"
#include "engine/monitor.h"
#include "support/engine_fixture.h"
#include "util/fs.h"

namespace {

using namespace engine_test;

// Runs one attempt of run 1 on a task of its own.
std::future<engine::AttemptResult> attempt(EngineFixture& fx, util::Cancel cancel,
                                           app::Mode mode = app::Mode::Preview,
                                           const app::serverCfg& sc = {}) {
  {
    util::MutexLock l(fx.app->mu);
    fx.app->runId = 1;
  }
  return std::async(std::launch::async, [app = fx.app, cancel, mode, sc] {
    return engine::runOnce(engine::RunHandle(*app, 1, cancel), mode, false, sc);
  });
}

// Waits for the attempt; a stuck one is cancelled so that the test ends.
engine::AttemptResult finish(std::future<engine::AttemptResult>& f, util::Cancel& src,
                             std::chrono::seconds limit = 10s) {
  if (f.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "the attempt did not end within " << limit.count() << " s";
    src.cancel();
  }
  return f.get();
}

app::Phase phaseOf(EngineFixture& fx) { return fx.state().Phase; }

TEST(RunOnceTasks, QuitRequestOnCancellation) {
  EngineFixture fx;
  fx.fakeFFmpeg("echo frame=2 >&2\nread cmd\necho \"$cmd\" > '" + fx.dir.file("quit") + "'\nexit 0");
  util::Cancel src;
  auto f = attempt(fx, src);
  ASSERT_TRUE(waitUntil([&] { return phaseOf(fx) == app::Phase::Running; }));
  const auto t0 = Clock::now();
  src.cancel();
  const auto res = finish(f, src);
  EXPECT_LT(secondsSince(t0), 3.0);  // well before the kill
  EXPECT_TRUE(res.produced);
  EXPECT_EQ(res.lastError, "");
  EXPECT_EQ(util::readFile(fx.dir.file("quit")), "q\n");
}

TEST(RunOnceTasks, CancelledWhilePreparingStillStartsAndQuitsAtOnce) {
  EngineFixture fx;
  fx.fakeFFmpeg("read cmd\necho \"$cmd\" > '" + fx.dir.file("quit") + "'\nexit 0");
  util::Cancel src;
  src.cancel();
  auto f = attempt(fx, src);
  const auto res = finish(f, src);
  EXPECT_FALSE(res.produced);
  EXPECT_EQ(fx.calls().size(), 1u);
  EXPECT_EQ(util::readFile(fx.dir.file("quit")), "q\n");
}

TEST(RunOnceTasks, IgnoredQuitRequestEndsInAKillFourSecondsLater) {
  EngineFixture fx;
  fx.fakeFFmpeg("echo frame=5 >&2\ntrap '' TERM INT\nwhile :; do sleep 0.1; done");
  util::Cancel src;
  auto f = attempt(fx, src);
  ASSERT_TRUE(waitUntil([&] { return phaseOf(fx) == app::Phase::Running; }));
  const auto t0 = Clock::now();
  src.cancel();
  const auto res = finish(f, src);
  const double took = secondsSince(t0);
  EXPECT_GE(took, 3.5);
  EXPECT_LT(took, 8.0);
  EXPECT_TRUE(res.produced);
  EXPECT_TRUE(childrenNamed("ffmpeg").empty());
}

TEST(RunOnceTasks, TeeFailureMarkerKillsAtOnce) {
  EngineFixture fx;
  fx.fakeFFmpeg(
      "echo frame=3 >&2\necho '[tee @ 0x1] Slave muxer #0 failed, aborting.' >&2\n"
      "trap '' TERM INT\nwhile :; do sleep 0.1; done");
  util::Cancel src;
  const auto t0 = Clock::now();
  auto f = attempt(fx, src);
  const auto res = finish(f, src, 5s);
  EXPECT_LT(secondsSince(t0), 3.0);
  EXPECT_TRUE(res.produced);
  EXPECT_EQ(res.lastError, "connection to the server failed");
  EXPECT_NE(fx.log().find("ffmpeg: [tee @ 0x1] Slave muxer #0 failed, aborting."), std::string::npos);
}

TEST(RunOnceTasks, OverlongErrorLineEndsReadingButFFmpegIsNotStalled) {
  EngineFixture fx;
  // 2 MiB without a line end, a progress line, then 4 MiB more: a reader that
  // simply stopped would leave the script blocked on its full pipe.
  fx.fakeFFmpeg(
      "head -c 2097152 /dev/zero | tr '\\000' a >&2\nprintf '\\nframe=5\\n' >&2\n"
      "head -c 4194304 /dev/zero >&2\nexit 0");
  util::Cancel src;
  auto f = attempt(fx, src);
  const auto res = finish(f, src);
  EXPECT_FALSE(res.produced);  // the progress line after the long one is not read
  EXPECT_EQ(res.lastError, "");
  EXPECT_EQ(phaseOf(fx), app::Phase::Starting);
}

TEST(RunOnceTasks, BrokenPreviewStreamIsReadToTheEnd) {
  EngineFixture fx;
  // A good picture, then a length over the limit followed by 8 MiB that
  // FFmpeg can only get rid of when somebody keeps reading.
  fx.fakeFFmpeg(
      "printf -- '--ffmpeg\\r\\nContent-type: image/jpeg\\r\\nContent-length: 4\\r\\n\\r\\nJPEG\\r\\n'\n"
      "printf -- '--ffmpeg\\r\\nContent-length: 4194305\\r\\n\\r\\n'\n"
      "head -c 8388608 /dev/zero\necho frame=3 >&2\nexit 0");
  util::Cancel src;
  auto f = attempt(fx, src);
  const auto res = finish(f, src);
  EXPECT_TRUE(res.produced);
  util::MutexLock l(fx.app->mu);
  ASSERT_TRUE(fx.app->frame);
  EXPECT_EQ(*fx.app->frame, "JPEG");
}

TEST(RunOnceTasks, ProgramThatCannotStart) {
  EngineFixture fx(testing_support::TempDir().path() + "/gone/ffmpeg");
  fx.app->setPhase(app::Phase::Reconnecting, "before");
  util::Cancel src;
  auto f = attempt(fx, src);
  const auto res = finish(f, src);
  EXPECT_FALSE(res.produced);
  EXPECT_FALSE(res.lastError.empty());
  const auto s = fx.state();
  EXPECT_EQ(s.Phase, app::Phase::Reconnecting);
  EXPECT_EQ(s.Message, "before");
}

// The encoder writes the backup itself: no FFmpeg is ever given a file of
// it, and a folder that cannot be made is told in the log at once.
TEST(RunOnceTasks, TheBackupIsNeverAnFFmpegOutput) {
  app::serverCfg sc;
  sc.Usable = true;
  sc.SRT = "srt://127.0.0.1:1";
  const struct {
    app::Mode mode;
    bool backup;
    bool blocked;  // a file stands where the backup folder should be made
  } cases[] = {{app::Mode::Live, true, false},
               {app::Mode::Live, false, false},
               {app::Mode::Preview, true, false},
               {app::Mode::Live, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(app::toText(c.mode)) + (c.backup ? " with backup" : "") +
                 (c.blocked ? ", folder blocked" : ""));
    EngineFixture fx;
    fx.fakeFFmpeg("exit 1");
    if (c.blocked) fx.dir.write("backup", "not a folder");
    {
      util::MutexLock l(fx.app->mu);
      fx.app->cfg.Cam = "test";
      fx.app->cfg.Mic = "test";
      fx.app->cfg.Backup = c.backup;
    }
    util::Cancel src;
    auto f = attempt(fx, src, c.mode, sc);
    finish(f, src);
    const auto calls = fx.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].second.find("/backup"), std::string::npos) << calls[0].second;
    EXPECT_EQ(fx.log().find("the backup folder cannot be made: ") != std::string::npos, c.blocked)
        << fx.log();
  }
}

// Debian's FFmpeg writes the backup of a live run whose relays cannot reach
// the server: the file is the State's recording, growing, while it is
// written, and the saved file, as large as on disk, once the attempt ends.
TEST(RunOnceTasks, ALiveRunReportsItsBackupFile) {
  if (::access(kFFmpeg, X_OK) != 0) GTEST_SKIP() << "no " << kFFmpeg;
  EngineFixture fx(kFFmpeg);
  {
    util::MutexLock l(fx.app->mu);
    fx.app->mode = app::Mode::Live;
    fx.app->cfg.Cam = "test";
    fx.app->cfg.Mic = "test";
    fx.app->cfg.Quality = "low";
    fx.app->cfg.Backup = true;
  }
  app::serverCfg sc;
  sc.Usable = true;
  sc.SRT = "srt://127.0.0.1:9";
  util::Cancel src;
  auto f = attempt(fx, src, app::Mode::Live, sc);
  ASSERT_TRUE(waitUntil([&] { return fx.state().Recording && fx.state().Recording->Bytes > 0; }, 20s))
      << fx.log();
  const app::BackupFileState r = *fx.state().Recording;
  EXPECT_EQ(std::filesystem::path(r.Path).parent_path(), fx.dir.file("backup"));
  EXPECT_EQ(r.Problem, "");
  src.cancel();
  finish(f, src, 15s);

  const app::State s = fx.state();
  EXPECT_FALSE(s.Recording);
  ASSERT_TRUE(s.Saved);
  EXPECT_EQ(s.Saved->Path, r.Path);
  EXPECT_GE(s.Saved->Bytes, r.Bytes);
  EXPECT_EQ(s.Saved->Bytes, static_cast<std::int64_t>(std::filesystem::file_size(r.Path)));
}

TEST(RunOnceTasks, ARunThatIsNoLongerCurrentStartsNothing) {
  EngineFixture fx;
  fx.fakeFFmpeg("exit 0");
  util::Cancel src;
  {
    util::MutexLock l(fx.app->mu);
    fx.app->runId = 2;
  }
  const auto res = engine::runOnce(engine::RunHandle(*fx.app, 1, src), app::Mode::Preview, false, {});
  EXPECT_FALSE(res.produced);
  EXPECT_TRUE(fx.calls().empty());
}

TEST(BackupFileName, LocalTime) {
  std::tm tm{};
  tm.tm_year = 2025 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 7;
  tm.tm_hour = 18;
  tm.tm_min = 5;
  tm.tm_sec = 9;
  tm.tm_isdst = -1;
  EXPECT_EQ(engine::backupFileName(std::mktime(&tm)), "2025-03-07_18-05-09.ts");
}

}  // namespace
