// A live run whose sound comes from a real ALSA capture device, through the
// engine and Debian's FFmpeg to devsite. alsa-lib's "null" device records
// silence on any machine, sound card or not; the device listing leaves it
// out, so the test puts it into the App's list itself.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/log.h"
#include "engine/control.h"
#include "entry/new_app.h"
#include "harness.h"
#include "site/pair.h"
#include "support/log_lines.h"
#include "support/processes.h"
#include "support/state_print.h"
#include "support/wait.h"
#include "util/process.h"
#include "util/text.h"

namespace {

using namespace std::chrono_literals;
using e2e::Json;
using testing_support::LogLines;
using testing_support::TempDir;
using testing_support::waitUntil;
using Clock = std::chrono::steady_clock;

constexpr const char* kFFmpeg = "/usr/bin/ffmpeg";

// The arguments of a running process, from /proc.
std::vector<std::string> argumentsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return util::split(text.str(), '\0');
}

bool holds(const std::vector<std::string>& args, const std::vector<std::string>& part) {
  return std::search(args.begin(), args.end(), part.begin(), part.end()) != args.end();
}

TEST(AlsaLive, TheNullCaptureDeviceThroughTheEngineArrivesAtDevsite) {
  // Whether this FFmpeg and alsa-lib can record from it here at all.
  util::RunOptions quick;
  quick.timeout = 15s;
  const auto probe = util::runCollect(
      kFFmpeg, {"-hide_banner", "-nostdin", "-f", "alsa", "-i", "null", "-t", "0.3", "-f", "null", "-"},
      quick);
  if (!probe || probe->exitCode != 0) {
    GTEST_SKIP() << "ALSA's null device cannot be opened by " << kFFmpeg
                 << " on this machine: " << (probe ? probe->output.substr(0, 2000) : probe.error().text);
  }

  TempDir dir;
  e2e::DevSite site(dir);
  ASSERT_EQ(site.failure(), "");
  LogLines lines;
  app::Logger logger(&lines, nullptr);
  auto built = entry::newApp(dir.file("config"), kFFmpeg, &logger);
  ASSERT_TRUE(built) << built.error().text;
  std::shared_ptr<app::App> a = std::move(*built);
  a->platform = util::Platform::Linux;  // the v4l2 and ALSA profile, whatever the environment says
  ASSERT_FALSE(site::Pair(*a, site.url(), site.code()));
  {
    util::MutexLock l(a->mu);
    auto devices = std::make_shared<app::Devices>(*a->devices);
    devices->Audio.insert(devices->Audio.begin(), app::Device{"null", "ALSA null device", ""});
    a->devices = devices;
  }

  const auto started = Clock::now();
  ASSERT_FALSE(engine::Start(*a, app::Mode::Live, "test", "null", "low", /*backup=*/false, /*extra=*/false,
                             /*adapt=*/false));

  // FFmpeg records from ALSA, reports frames, and devsite receives the
  // stream.
  std::vector<std::string> args;
  bool receiving = false;
  app::State s;
  for (const auto deadline = Clock::now() + 40s; Clock::now() < deadline;) {
    // The capture FFmpeg's arguments; the relay reads its copy from "pipe:0".
    for (pid_t pid : testing_support::childrenOf(::getpid(), "ffmpeg")) {
      const std::vector<std::string> got = argumentsOf(pid);
      if (std::find(got.begin(), got.end(), "pipe:0") == got.end()) args = got;
    }
    const Json siteState = site.state();
    if (siteState.is_object()) {
      for (const auto& r : siteState["recordings"]) {
        receiving = receiving || (r.value("open", false) && r.value("bytes", 0) > 0);
      }
    }
    s = a->Snapshot();
    if (receiving && s.Phase == app::Phase::Running) break;
    std::this_thread::sleep_for(250ms);
  }
  ASSERT_TRUE(receiving) << site.state().dump() << "\n" << lines.text() << site.console();
  EXPECT_TRUE(holds(args, {"-f", "alsa", "-thread_queue_size", "1024", "-i", "null"}))
      << util::join(args, " ");
  EXPECT_EQ(s.Mode, app::Mode::Live);
  EXPECT_EQ(s.Phase, app::Phase::Running) << lines.text();
  EXPECT_EQ(s.Mic, "null");
  EXPECT_EQ(s.Message, "");

  // Six seconds of the capture's own time (30 frames a second) after devsite
  // began to receive, however long the clock says they took, then the stop.
  const auto frames = [&] {
    util::MutexLock l(a->mu);
    return a->frames;
  };
  const std::int64_t receivingFrom = frames();
  EXPECT_TRUE(waitUntil([&] { return frames() >= receivingFrom + 6 * 30; }, 60s)) << lines.text();
  a->Stop();
  const double length = std::chrono::duration<double>(Clock::now() - started).count();

  std::vector<Json> closed;
  waitUntil(
      [&] {
        closed = site.closedRecordings();
        return !closed.empty();
      },
      15s, 200ms);
  ASSERT_EQ(closed.size(), 1u) << site.state().dump();
  const e2e::Probe p = e2e::probe(closed[0].value("path", ""));
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(p.video, "h264");
  EXPECT_EQ(p.audio, "aac");
  EXPECT_EQ(p.height, 480);
  EXPECT_GT(p.duration, 2.0) << "of a " << length << " s run";

  // Nothing of the App's tasks outlives the logger.
  waitUntil([&] { return a.use_count() == 1; }, 15s);
}

}  // namespace
