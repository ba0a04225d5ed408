// The splice of two renditions into one stream, on copies the real FFmpeg
// made with the live run's own encoder settings.

#include "engine/splice.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/args.h"
#include "engine/splicing_sender.h"
#include "engine/ts.h"
#include "support/fake_sender.h"
#include "support/media_check.h"
#include "support/temp_dir.h"
#include "util/process.h"

namespace engine {
namespace {

using testing_support::Picture;
using testing_support::pictures;
using testing_support::readFile;
using testing_support::widthRuns;
using testing_support::writeFile;

constexpr const char* kFfmpeg = "/usr/bin/ffmpeg";
constexpr int kFrames = 300;  // ten seconds, five groups of pictures

// Both renditions' copies of ten seconds of the test picture and tone, as
// a live run's capture FFmpeg writes them (the same outputs, into files in
// place of its pipes). With `lowerKeyEvery` the lower rendition has key
// frames on its own rhythm instead.
struct Copies {
  std::string full, lower;
};

Copies encode(const std::filesystem::path& dir, int lowerKeyEvery = 0) {
  std::vector<std::string> args = {
      "-nostdin",
      "-hide_banner",
      "-loglevel",
      "error",
      "-f",
      "lavfi",
      "-i",
      "testsrc2=size=1280x720:rate=30",
      "-f",
      "lavfi",
      "-i",
      "sine=frequency=440:sample_rate=48000",
      "-filter_complex",
      "[0:v]scale=-2:720,fps=30,format=yuv420p,split=2[v][v2s];[v2s]scale=-2:360[v2];"
      "[1:a]aresample=48000,asplit=2[a][a2]",
      "-map",
      "[v]",
      "-map",
      "[a]",
      "-frames:v:0",
      std::to_string(kFrames),
      "-frames:v:1",
      std::to_string(kFrames),
      "-t",
      "10"};
  for (std::string a : captureOutputs(2500, 800, true, "")) {
    for (const auto& [pipe, file] : {std::pair{std::string(kCopyPipe), dir / "full.ts"},
                                     std::pair{std::string(kExtraCopyPipe), dir / "lower.ts"}}) {
      if (const auto at = a.find(pipe); at != std::string::npos) a.replace(at, pipe.size(), file.string());
    }
    args.push_back(a);
  }
  if (lowerKeyEvery > 0) {
    for (std::size_t i = 0; i + 1 < args.size(); i++) {
      if (args[i] == "-g:v:1" || args[i] == "-keyint_min:v:1") args[i + 1] = std::to_string(lowerKeyEvery);
    }
  }
  const auto r = util::runCollect(kFfmpeg, args, {.timeout = std::chrono::seconds(120)});
  EXPECT_TRUE(r && r->exitCode == 0) << (r ? r->output : r.error().text);
  return {readFile(dir / "full.ts"), readFile(dir / "lower.ts")};
}

// Feeds the copies to the splicer in turns of `step` packets of the full
// one, the lower copy `lag` packets behind it (ahead when negative), and
// asks for a copy at the given packet counts of the full one.
std::string splice(Splicer& s, const Copies& c, int lag, const std::map<std::size_t, int>& wants,
                   std::size_t step = 7) {
  std::string out;
  const std::size_t n = ts::kPacketSize;
  std::size_t a = 0, b = 0;  // packets fed of each
  const std::size_t fullCount = c.full.size() / n, lowerCount = c.lower.size() / n;
  while (a < fullCount || b < lowerCount) {
    for (std::size_t i = 0; i < step && a < fullCount; i++, a++) {
      if (const auto w = wants.find(a); w != wants.end()) s.want(w->second);
      s.feed(0, std::string_view(c.full).substr(a * n, n), out);
    }
    // Both come in at the pace of the pictures: the lower copy's share of
    // its bytes, `lag` packets later.
    const long long inStep = static_cast<long long>(a * lowerCount / fullCount);
    const std::size_t lowerTo =
        a >= fullCount ? lowerCount : static_cast<std::size_t>(std::max<long long>(0, inStep - lag));
    for (; b < std::min(lowerTo, lowerCount); b++) s.feed(1, std::string_view(c.lower).substr(b * n, n), out);
  }
  return out;
}

// Every PID's continuity counter runs on by one from packet to packet that
// carries payload.
std::string continuityFaults(const std::string& stream) {
  std::map<int, unsigned> last;
  int faults = 0;
  for (std::size_t at = 0; at + ts::kPacketSize <= stream.size(); at += ts::kPacketSize) {
    const std::string_view p = std::string_view(stream).substr(at, ts::kPacketSize);
    const int pid = ts::pidOf(p);
    if (pid == 0x1FFF) continue;
    const unsigned cc = ts::continuityOf(p);
    if (const auto it = last.find(pid); it != last.end()) {
      const unsigned want = ts::hasPayload(p) ? (it->second + 1) & 0x0F : it->second;
      if (cc != want) faults++;
    }
    last[pid] = cc;
  }
  return faults == 0 ? "" : std::to_string(faults) + " continuity faults";
}

class SpliceReal : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing_support::TempDir();
    copies_ = new Copies(encode(dir_->path()));
  }
  static void TearDownTestSuite() {
    delete copies_;
    delete dir_;
  }
  static inline testing_support::TempDir* dir_ = nullptr;
  static inline Copies* copies_ = nullptr;
};

// Down to the lower rendition and back up, whichever copy comes first: one
// stream that decodes without an error, every picture once and in order,
// the size changing at the key frames, counters and time stamps running on.
TEST_F(SpliceReal, ChangesDownAndBackAtCommonKeyFramesAsOneStream) {
  ASSERT_FALSE(copies_->full.empty());
  ASSERT_FALSE(copies_->lower.empty());
  const std::size_t third = copies_->full.size() / ts::kPacketSize / 3;
  for (const int lag : {0, 40, -40, 300}) {
    SCOPED_TRACE("the lower copy " + std::to_string(lag) + " packets behind");
    Splicer s;
    const std::string out = splice(s, *copies_, lag, {{third, 1}, {2 * third, 0}});
    EXPECT_EQ(s.changes(), 2u);
    EXPECT_EQ(s.sending(), 0);
    EXPECT_EQ(continuityFaults(out), "");
    const auto file = std::filesystem::path(dir_->path()) / ("spliced" + std::to_string(lag) + ".ts");
    writeFile(file, out);
    EXPECT_EQ(testing_support::decodeErrors(file.string()), "");
    const std::vector<Picture> ps = pictures(file);
    EXPECT_EQ(ps.size(), static_cast<std::size_t>(kFrames));
    EXPECT_EQ(widthRuns(ps), (std::vector<int>{1280, 640, 1280}));
    for (std::size_t i = 1; i < ps.size(); i++) {
      ASSERT_NEAR(ps[i].pts - ps[i - 1].pts, 1.0 / 30, 0.002) << "picture " << i;
      if (ps[i].width != ps[i - 1].width) {
        // A change happens at a key frame: every 60th picture.
        EXPECT_EQ(i % 60, 0u) << "the size changed at picture " << i;
      }
    }
  }
}

// A change asked for and taken back before any key frame came: the full
// copy goes out unchanged, byte for byte.
TEST_F(SpliceReal, ANoChangeLeavesTheFullCopyAsItWas) {
  Splicer s;
  const std::string out = splice(s, *copies_, 0, {{10, 1}, {11, 0}});
  EXPECT_EQ(s.changes(), 0u);
  EXPECT_EQ(out, copies_->full);
}

// A lower copy whose key frames never fall on the full one's pictures (a
// different group of pictures): no change is made, and nothing of the full
// copy is lost while each one is tried and given up.
TEST(Splice, WithoutACommonKeyFrameTheFullCopyGoesOnWhole) {
  testing_support::TempDir dir;
  const Copies c = encode(dir.path(), 47);
  ASSERT_FALSE(c.full.empty());
  Splicer s;
  const std::string out = splice(s, c, 20, {{100, 1}});
  EXPECT_EQ(s.changes(), 0u);
  EXPECT_EQ(s.sending(), 0);
  // Given-up changes send the held packets late, in their order.
  EXPECT_EQ(out.size(), c.full.size());
  EXPECT_EQ(continuityFaults(out), "");
  writeFile(std::filesystem::path(dir.path()) / "out.ts", out);
  EXPECT_EQ(testing_support::decodeErrors((std::filesystem::path(dir.path()) / "out.ts").string()), "");
  EXPECT_EQ(pictures(std::filesystem::path(dir.path()) / "out.ts").size(), static_cast<std::size_t>(kFrames));
}

// Each copy's forwarder sends on its own task, both into one connection
// while changes are asked for from a third: the connection gets one stream
// of whole packets with running counters, down and back.
TEST(SplicingSenderTasks, TwoCopiesFromTwoTasksMakeOneStream) {
  testing_support::TempDir dir;
  const Copies c = encode(dir.path());
  ASSERT_FALSE(c.full.empty());
  auto connection = std::make_shared<testing_support::FakeSender>();
  ASSERT_FALSE(connection->open());
  auto splice = std::make_shared<SplicingSender>(connection, 0);
  const auto feed = [](std::shared_ptr<Sender> to, const std::string& copy) {
    // As a forwarder hands them on: a few packets at a time.
    for (std::size_t at = 0; at < copy.size(); at += 7 * ts::kPacketSize) {
      ASSERT_FALSE(to->send(std::string_view(copy).substr(at, 7 * ts::kPacketSize)));
      std::this_thread::yield();
    }
  };
  std::thread lower(feed, splice->input(1), c.lower);
  std::thread full(feed, splice->input(0), c.full);
  splice->want(1);
  while (splice->sending() != 1 && connection->bytes().size() < c.full.size() / 2) {
    std::this_thread::yield();
  }
  splice->want(0);
  full.join();
  lower.join();
  const std::string got = connection->bytes();
  EXPECT_EQ(got.size() % ts::kPacketSize, 0u);
  EXPECT_EQ(continuityFaults(got), "");
  EXPECT_LE(got.size(), c.full.size() + c.lower.size());
}

}  // namespace
}  // namespace engine
