// The copy of a live run on its way from the capture FFmpeg to the relay:
// where a relay begins, what is dropped when none reads, and that the
// capture side is never held up. Made-up transport streams show the rules;
// the real FFmpeg's copy shows that a relay joining late gets a stream that
// starts on a key frame and decodes. Waits on the real copy are measured in
// its media time, which on a busy computer falls behind the clock.

#include "engine/forward.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/args.h"
#include "engine/ts.h"
#include "support/fake_sender.h"
#include "support/media_check.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "util/fs.h"
#include "util/process.h"

namespace engine {
namespace {

using namespace std::chrono_literals;
using testing_support::waitUntil;

constexpr int kPmtPid = 0x1000;
constexpr int kVideo = 0x100, kAudio = 0x101, kExtraVideo = 0x102;

std::string packetHead(int pid, bool start, bool adaptation) {
  std::string p(ts::kPacketSize, '\xFF');
  p[0] = 0x47;
  p[1] = static_cast<char>((start ? 0x40 : 0) | (pid >> 8));
  p[2] = static_cast<char>(pid & 0xFF);
  p[3] = static_cast<char>(adaptation ? 0x30 : 0x10);
  return p;
}

std::string pat() {
  std::string p = packetHead(0, true, false);
  const unsigned char s[] = {
      0x00,           0x00, 0xB0, 13,   0x00, 0x01,
      0xC1,           0x00, 0x00, 0x00, 0x01, static_cast<unsigned char>(0xE0 | (kPmtPid >> 8)),
      kPmtPid & 0xFF, 0,    0,    0,    0};
  p.replace(4, sizeof s, reinterpret_cast<const char*>(s), sizeof s);
  return p;
}

std::string pmt() {
  std::string p = packetHead(kPmtPid, true, false);
  std::string s = {0x00,
                   0x02,
                   static_cast<char>(0xB0),
                   9 + 3 * 5 + 4,
                   0x00,
                   0x01,
                   static_cast<char>(0xC1),
                   0x00,
                   0x00,
                   static_cast<char>(0xE1),
                   0x00,
                   static_cast<char>(0xF0),
                   0x00};
  for (auto [type, pid] : {std::pair{0x1B, kVideo}, {0x0F, kAudio}, {0x1B, kExtraVideo}}) {
    s += {static_cast<char>(type), static_cast<char>(0xE0 | (pid >> 8)), static_cast<char>(pid & 0xFF),
          static_cast<char>(0xF0), 0x00};
  }
  s += std::string(4, '\0');
  p.replace(4, s.size(), s);
  return p;
}

// A packet of `pid` marked with `n` at its end; `key`: the start of a PES
// packet with the random access indicator (a key frame of a picture, every
// audio frame).
std::string pes(int pid, int n, bool start = false, bool key = false) {
  std::string p = packetHead(pid, start || key, key);
  if (key) {
    p[4] = 1;
    p[5] = 0x40;
  }
  const std::string mark = std::to_string(n);
  p.replace(ts::kPacketSize - mark.size(), mark.size(), mark);
  return p;
}

// What a packet is, for comparing streams: "PAT", "PMT", or "<pid>#<n>".
std::string nameOf(const std::string& p) {
  const int pid = ((static_cast<unsigned char>(p[1]) & 0x1F) << 8) | static_cast<unsigned char>(p[2]);
  if (pid == 0) return "PAT";
  if (pid == kPmtPid) return "PMT";
  const size_t end = p.find_last_not_of("0123456789");
  return std::to_string(pid) + "#" + p.substr(end + 1);
}

std::vector<std::string> names(std::string_view bytes) {
  EXPECT_EQ(bytes.size() % ts::kPacketSize, 0u);
  std::vector<std::string> out;
  for (size_t at = 0; at + ts::kPacketSize <= bytes.size(); at += ts::kPacketSize) {
    out.push_back(nameOf(std::string(bytes.substr(at, ts::kPacketSize))));
  }
  return out;
}

// Everything queued for the relay, taken at once.
std::vector<std::string> take(TsCopy& copy) {
  const std::string bytes(copy.pending());
  copy.consumed(bytes.size());
  return names(bytes);
}

using Names = std::vector<std::string>;

// A group of pictures: a key frame of the main picture in two packets, one
// of the extra picture, audio, then the rest of the pictures.
std::string group(int n) {
  return pes(kVideo, n, true, true) + pes(kVideo, n + 1) + pes(kExtraVideo, n + 2, true, true) +
         pes(kAudio, n + 3, true, true) + pes(kVideo, n + 4, true) + pes(kVideo, n + 5);
}

Names groupNames(int n) {
  return {"256#" + std::to_string(n),     "256#" + std::to_string(n + 1), "258#" + std::to_string(n + 2),
          "257#" + std::to_string(n + 3), "256#" + std::to_string(n + 4), "256#" + std::to_string(n + 5)};
}

Names concat(std::initializer_list<Names> parts) {
  Names out;
  for (const Names& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(TsCopy, ARelayBeginsAtAKeyFrameOfTheMainPictureWithTheTables) {
  const Names tables = {"PAT", "PMT"};
  const struct {
    const char* name;
    std::string before;  // fed before the relay attaches
    std::string after;   // fed after
    Names want;
    uint64_t dropped;  // packets passed over while waiting for a key frame
  } cases[] = {
      {"attached before anything", "", pat() + pmt() + group(10), concat({tables, groupNames(10)}), 2},
      // Neither an audio frame (every one has the indicator) nor a key frame
      // of the extra picture is a place to begin.
      {"waits for the main picture", pat() + pmt(),
       pes(kAudio, 1, true, true) + pes(kExtraVideo, 2, true, true) + pes(kVideo, 3, true) + group(10),
       concat({tables, groupNames(10)}), 3},
      // Joining later: the packets since the latest key frame, then the rest.
      {"joins after a key frame", pat() + pmt() + group(10) + group(20), group(30),
       concat({tables, groupNames(20), groupNames(30)}), 0},
      // Tables repeated inside the group are passed on where they stand.
      {"tables inside a group", pat() + pmt() + group(10) + pat() + pmt() + pes(kVideo, 40), pes(kVideo, 41),
       concat({tables, groupNames(10), tables, {"256#40", "256#41"}}), 0},
      // No program tables yet: nothing can be read, so nothing begins.
      {"no tables", group(10), group(20), {}, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TsCopy copy;
    copy.feed(c.before);
    copy.attach();
    copy.feed(c.after);
    EXPECT_EQ(take(copy), c.want);
    EXPECT_EQ(copy.dropped(), c.dropped);
  }
}

TEST(TsCopy, PiecesOfAnySizeAndBytesOutOfStep) {
  const std::string stream = pat() + pmt() + group(10) + group(20);
  const Names want = concat({{"PAT", "PMT"}, groupNames(10), groupNames(20)});
  for (size_t piece : {1, 7, 187, 188, 189, 1000, 4096}) {
    SCOPED_TRACE(piece);
    TsCopy copy;
    copy.attach();
    // Bytes before the first sync byte are skipped.
    copy.feed("junk");
    for (size_t at = 0; at < stream.size(); at += piece)
      copy.feed(std::string_view(stream).substr(at, piece));
    EXPECT_EQ(take(copy), want);
    EXPECT_EQ(copy.packets(), want.size());
    EXPECT_EQ(copy.videoPid(), kVideo);
  }
}

// A relay that does not read gets the newest key frame as soon as it is more
// than a group of pictures behind: the packets it has not begun are dropped,
// the one it is writing is finished.
TEST(TsCopy, ARelayThatFallsBehindSkipsToTheNewestKeyFrame) {
  TsCopy copy;
  copy.feed(pat() + pmt());
  copy.attach();
  copy.feed(group(10));
  copy.consumed(100);  // part of the PAT
  copy.feed(group(20));
  // One group behind: everything is kept.
  EXPECT_EQ(names(std::string(copy.pending()).substr(88)), concat({{"PMT"}, groupNames(10), groupNames(20)}));
  // It has not begun group 20 when group 30 starts.
  copy.feed(group(30));
  const std::string rest(copy.pending());
  // The rest of the PAT it was writing, then the newest group.
  EXPECT_EQ(rest.size(), 88u + 8 * ts::kPacketSize);
  EXPECT_EQ(names(rest.substr(88)), concat({{"PAT", "PMT"}, groupNames(30)}));
  EXPECT_EQ(copy.dropped(), 13u);  // the PMT and two groups
  // Once it has caught up, the next key frame is queued as any packet.
  copy.consumed(rest.size());
  copy.feed(group(40));
  EXPECT_EQ(take(copy), groupNames(40));
}

// A drop never cuts a PES packet in two: the relay gets the rest of every
// stream's PES packet it has begun, up to that stream's next PES start, even
// when that rest comes after the new key frame; and a stream whose PES
// packet began in the gap goes on only at its next PES start.
TEST(TsCopy, AfterADropEveryUnitTheRelayHasBegunIsFinished) {
  TsCopy copy;
  copy.feed(pat() + pmt());
  copy.attach();
  copy.feed(group(10));
  // The tables, the main picture's key frame and the extra picture's are
  // written; the audio PES packet is begun.
  copy.consumed(5 * ts::kPacketSize + 100);
  copy.feed(pes(kVideo, 20, true, true) + pes(kAudio, 21) + pes(kExtraVideo, 23, true) + pes(kVideo, 22));
  // It has not reached the key frame of 20 when the one of 30 starts. The
  // audio PES packet goes on after it, then a new one begins; the extra
  // picture's PES packet of 23 goes on, then the next one begins.
  copy.feed(pes(kVideo, 30, true, true) + pes(kAudio, 31) + pes(kExtraVideo, 35) +
            pes(kAudio, 32, true, true) + pes(kExtraVideo, 36, true) + pes(kVideo, 33));
  const std::string rest(copy.pending());
  ASSERT_EQ(rest.size() % ts::kPacketSize, ts::kPacketSize - 100);
  EXPECT_EQ(names(rest.substr(ts::kPacketSize - 100)),
            (Names{"257#21", "PAT", "PMT", "256#30", "257#31", "257#32", "258#36", "256#33"}));
  EXPECT_EQ(copy.dropped(), 6u);  // the main picture's 14, 15, 20 and 22, the extra's 23 and 35
}

TEST(TsCopy, QueueAndCacheLimits) {
  // Groups larger than the cache: a new relay waits for the next key frame.
  {
    TsCopy copy;
    copy.feed(pat() + pmt() + pes(kVideo, 1, true, true));
    std::string filler;
    for (size_t i = 0; i < TsCopy::kCacheMax / ts::kPacketSize + 1; i++) filler += pes(kVideo, 2);
    copy.feed(filler);
    copy.attach();
    EXPECT_TRUE(copy.pending().empty());
    copy.feed(pes(kVideo, 3) + group(10));
    EXPECT_EQ(take(copy), concat({{"PAT", "PMT"}, groupNames(10)}));
  }
  // A relay that reads nothing while no key frame comes: at the queue's limit
  // everything unsent is dropped and it waits for the next key frame.
  {
    TsCopy copy;
    copy.feed(pat() + pmt());
    copy.attach();
    copy.feed(group(10));
    std::string filler;
    for (size_t i = 0; i < TsCopy::kQueueMax / ts::kPacketSize; i++) filler += pes(kVideo, 2);
    copy.feed(filler);
    EXPECT_TRUE(copy.pending().empty());
    EXPECT_GT(copy.dropped(), TsCopy::kQueueMax / ts::kPacketSize - 10);
    copy.feed(pes(kVideo, 3) + group(20));
    EXPECT_EQ(take(copy), concat({{"PAT", "PMT"}, groupNames(20)}));
  }
}

TEST(TsCopy, WithoutARelayNothingIsQueued) {
  TsCopy copy;
  copy.feed(pat() + pmt() + group(10));
  copy.attach();
  copy.detach();
  copy.feed(group(20));
  EXPECT_TRUE(copy.pending().empty());
  EXPECT_EQ(copy.dropped(), 0u);
  copy.attach();
  EXPECT_EQ(take(copy), concat({{"PAT", "PMT"}, groupNames(20)}));
}

// A pipe whose both ends are ours.
struct PipeEnds {
  int read = -1, write = -1;
  PipeEnds() {
    int fds[2];
    if (::pipe(fds) == 0) {
      read = fds[0];
      write = fds[1];
    }
  }
  ~PipeEnds() {
    closeRead();
    closeWrite();
  }
  void closeRead() {
    if (read >= 0) ::close(read);
    read = -1;
  }
  void closeWrite() {
    if (write >= 0) ::close(write);
    write = -1;
  }
  // Gives the writing end away.
  util::Fd releaseWrite() { return util::Fd(std::exchange(write, -1)); }
};

std::string readAll(int fd) {
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Time stamps of the transport stream: 90 kHz.
constexpr std::int64_t kTicksPerSecond = 90000;

// A packet of the main picture that starts a picture: the picture's
// presentation time stamp and whether it is a key frame.
struct PictureStart {
  std::int64_t pts = 0;
  bool key = false;
};

std::optional<PictureStart> pictureStartIn(std::string_view p) {
  const auto at = [&](std::size_t i) { return static_cast<std::int64_t>(static_cast<unsigned char>(p[i])); };
  if (p.size() != ts::kPacketSize || at(0) != 0x47) return std::nullopt;
  const bool startsUnit = (at(1) & 0x40) != 0;
  const std::int64_t pid = ((at(1) & 0x1F) << 8) | at(2);
  const std::int64_t control = (at(3) >> 4) & 0x3;
  if (pid != kVideo || !startsUnit || (control & 0x1) == 0) return std::nullopt;
  const bool adaptation = (control & 0x2) != 0;
  const bool key = adaptation && at(4) > 0 && (at(5) & 0x40) != 0;
  // The PES header: its start code, stream id, length, two bytes of flags
  // (the first bit of the second: a time stamp follows), the length of the
  // rest of the header, then the time stamp in five bytes.
  const std::size_t pes = adaptation ? 5 + static_cast<std::size_t>(at(4)) : 4;
  if (pes + 14 > p.size() || at(pes) != 0 || at(pes + 1) != 0 || at(pes + 2) != 1 ||
      (at(pes + 7) & 0x80) == 0) {
    return std::nullopt;
  }
  const std::size_t t = pes + 9;
  const std::int64_t pts = (((at(t) >> 1) & 0x7) << 30) | (at(t + 1) << 22) | ((at(t + 2) >> 1) << 15) |
                           (at(t + 3) << 7) | (at(t + 4) >> 1);
  return PictureStart{pts, key};
}

// The capture side writes 16 MiB while a relay reads nothing: the writer is
// never held up, and a new relay begins at a key frame and gets whole packets
// while the old one reads the end of its input.
TEST(CopyForwarderTasks, NeverHoldsUpTheCaptureSide) {
  PipeEnds capture, stuck, next;
  CopyForwarder forward(capture.read);
  std::thread forwarding([&] { forward.run(); });
  forward.attach(stuck.releaseWrite());

  std::string stream = pat() + pmt();
  while (stream.size() < (16u << 20)) stream += group(10) + std::string(pes(kVideo, 99)) + pes(kAudio, 98);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(writeAll(capture.write, stream));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << "the writer waited for the relay";

  forward.attach(next.releaseWrite());
  std::string fromNext;
  std::thread reading([&] { fromNext = readAll(next.read); });
  // The first relay's input is closed, so that it would read its end.
  EXPECT_GT(readAll(stuck.read).size(), 0u);

  ASSERT_TRUE(writeAll(capture.write, group(40)));
  capture.closeWrite();
  forwarding.join();
  reading.join();
  EXPECT_TRUE(forward.ended());
  EXPECT_GT(forward.dropped(), 0u);
  const Names got = names(fromNext);
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(Names(got.begin(), got.begin() + 3), (Names{"PAT", "PMT", "256#10"}));
  EXPECT_EQ(Names(got.end() - 6, got.end()), groupNames(40));
}

// A relay that goes away is noticed; the copy goes on being read.
TEST(CopyForwarderTasks, ARelayThatGoesAwayIsLetGo) {
  PipeEnds capture, relay;
  CopyForwarder forward(capture.read);
  std::thread forwarding([&] { forward.run(); });
  forward.attach(relay.releaseWrite());
  ASSERT_TRUE(writeAll(capture.write, pat() + pmt() + group(10)));
  relay.closeRead();
  for (int i = 0; i < 200; i++) ASSERT_TRUE(writeAll(capture.write, group(20)));
  capture.closeWrite();
  forwarding.join();
  EXPECT_EQ(forward.packets(), 2u + 201 * 6);
}

// A sender attached while the copy goes on gets it from the latest key frame
// of the main picture, preceded by the program tables, and everything after.
// Once a send fails, senderError() names the error and the sender gets
// nothing more, while the copy goes on being read.
TEST(CopyForwarderTasks, ASenderGetsTheCopyFromAKeyFrameUntilASendFails) {
  auto sender = std::make_shared<testing_support::FakeSender>();
  ASSERT_FALSE(sender->open());
  PipeEnds capture;
  CopyForwarder forward(capture.read);
  // Only EXPECTs until the forwarder is joined: a thread left running would
  // end the test binary.
  std::thread forwarding([&] { forward.run(); });

  // Mid-stream: two groups of pictures have gone by without a sender.
  EXPECT_TRUE(writeAll(capture.write, pat() + pmt() + group(10) + group(20)));
  EXPECT_TRUE(waitUntil([&] { return forward.packets() == 2u + 2 * 6; }));
  forward.attach(sender);
  EXPECT_TRUE(writeAll(capture.write, group(30)));
  const Names sent = concat({{"PAT", "PMT"}, groupNames(20), groupNames(30)});
  EXPECT_TRUE(waitUntil([&] { return names(sender->bytes()) == sent; }))
      << testing::PrintToString(names(sender->bytes()));
  EXPECT_FALSE(forward.senderError());

  // Only the next send fails: any later one would be taken, and seen.
  sender->failNextSend(util::Error("the connection was broken"));
  const int sends = sender->sends();
  EXPECT_TRUE(writeAll(capture.write, group(40)));
  EXPECT_TRUE(waitUntil([&] { return forward.senderError().has_value(); }));
  EXPECT_EQ(forward.senderError(), std::optional<std::string>("the connection was broken"));

  EXPECT_TRUE(writeAll(capture.write, group(50) + group(60)));
  capture.closeWrite();
  forwarding.join();
  EXPECT_EQ(forward.packets(), 2u + 6 * 6);
  EXPECT_EQ(names(sender->bytes()), sent);
  EXPECT_EQ(sender->sends(), sends);
}

// The real capture FFmpeg of a live run with the extra rendition, its copy
// going through a forwarder. The copy passes through the test on its way
// (a tap), so that the test knows what the forwarder has been given: where
// each picture of the main rendition begins, with its time stamp.
class RealCopyTasks : public testing::Test {
 protected:
  // A picture of the main rendition in the copy: the number of the packet it
  // begins in (counted from the start of the copy), its time stamp and
  // whether it is a key frame.
  struct MainPicture {
    std::uint64_t packet = 0;
    PictureStart start;
  };

  void SetUp() override {
    if (::access("/usr/bin/ffmpeg", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/ffmpeg";
    app::Config cfg;
    cfg.Cam = "test";
    cfg.Mic = "test";
    auto started = util::ChildProcess::start(
        "/usr/bin/ffmpeg", buildArgs(util::Platform::Darwin, app::Mode::Live, false, "", cfg),
        {.extraOutputs = 1});
    ASSERT_TRUE(started) << started.error().text;
    capture_ = std::move(*started);
    drain_ = std::thread([fd = capture_->stderrFd(), out = capture_->stdoutFd()] {
      // The preview pictures and the log are not looked at here.
      std::thread pictures([out] { readAll(out); });
      readAll(fd);
      pictures.join();
    });
    tap_ = std::thread([this, in = capture_->extraFd(0)] { tap(in); });
    forward_ = std::make_unique<CopyForwarder>(tapped_.read);
    forwarding_ = std::thread([this] { forward_->run(); });
  }

  void TearDown() override {
    if (capture_) stop();
  }

  // Ends the capture as Stop does; the tap and then the forwarder end with
  // their input.
  void stop() {
    capture_->writeStdin("q\n");
    EXPECT_EQ(capture_->wait(), 0);
    tap_.join();
    forwarding_.join();
    drain_.join();
    capture_.reset();
  }

  // The first picture of the copy; a test that calls it has waited for a
  // later one.
  MainPicture first() const {
    std::lock_guard<std::mutex> l(mu_);
    return pictures_.front();
  }

  // The latest picture (with `key`: key frame) the forwarder has taken from
  // the copy so far, if any.
  std::optional<MainPicture> latestTaken(bool key) const {
    const std::uint64_t taken = forward_->packets();
    std::lock_guard<std::mutex> l(mu_);
    for (auto it = pictures_.rbegin(); it != pictures_.rend(); ++it) {
      if (it->packet < taken && (it->start.key || !key)) return *it;
    }
    return std::nullopt;
  }

  testing_support::TempDir dir_;
  std::unique_ptr<util::ChildProcess> capture_;
  std::unique_ptr<CopyForwarder> forward_;
  std::thread drain_, tap_, forwarding_;

 private:
  // Passes the copy on to the forwarder unchanged, noting each picture
  // before the forwarder can have it.
  void tap(int in) {
    std::string partial;
    std::uint64_t packet = 0;
    char buf[65536];
    for (ssize_t n; (n = ::read(in, buf, sizeof buf)) != 0;) {
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      partial.append(buf, static_cast<std::size_t>(n));
      std::size_t at = 0;
      for (; at + ts::kPacketSize <= partial.size(); at += ts::kPacketSize, packet++) {
        if (auto start = pictureStartIn(std::string_view(partial).substr(at, ts::kPacketSize))) {
          std::lock_guard<std::mutex> l(mu_);
          pictures_.push_back({packet, *start});
        }
      }
      partial.erase(0, at);
      if (!writeAll(tapped_.write, std::string_view(buf, static_cast<std::size_t>(n)))) break;
    }
    tapped_.closeWrite();
  }

  PipeEnds tapped_;  // from the tap to the forwarder
  mutable std::mutex mu_;
  std::vector<MainPicture> pictures_;
};

// A relay that joins once the capture is more than a group of pictures into
// its stream begins with the tables and a key frame of the main picture: the
// latest one the forwarder had when the relay attached, or a later one. It
// holds both renditions and decodes without an error.
TEST_F(RealCopyTasks, ARelayJoiningLateGetsAStreamThatDecodes) {
  // Late, in the copy's own time: the forwarder has taken a key frame more
  // than 1.5 s after the first picture, however long the clock says it took.
  const std::int64_t late = kTicksPerSecond * 3 / 2;
  ASSERT_TRUE(waitUntil(
      [&] {
        const auto key = latestTaken(true);
        return key && key->start.pts - first().start.pts > late;
      },
      60s));
  const MainPicture joined = *latestTaken(true);
  PipeEnds relay;
  forward_->attach(relay.releaseWrite());
  std::string got;
  std::thread reading([&] { got = readAll(relay.read); });
  // The relay gets 3 s of the copy's time.
  EXPECT_TRUE(waitUntil(
      [&] {
        const auto taken = latestTaken(false);
        return taken && taken->start.pts - joined.start.pts >= 3 * kTicksPerSecond;
      },
      60s));
  stop();
  reading.join();

  ASSERT_GT(got.size(), 100u * ts::kPacketSize);
  const Names firstPackets = names(got.substr(0, 3 * ts::kPacketSize));
  EXPECT_EQ(firstPackets[0], "PAT");
  EXPECT_EQ(firstPackets[1], "PMT");
  EXPECT_EQ(firstPackets[2].substr(0, 4), "256#");                                   // the main picture first
  EXPECT_EQ(static_cast<unsigned char>(got[2 * ts::kPacketSize + 5]) & 0x40, 0x40);  // random access
  EXPECT_EQ(forward_->dropped(), 0u);

  const std::string file = dir_.write("relay.ts", got);
  const util::RunResult probe =
      util::runCollect("/usr/bin/ffprobe",
                       {"-v", "error", "-show_entries", "stream=codec_name,height:format=start_time", "-of",
                        "csv=p=0", file},
                       {.timeout = 15s, .mergeStderr = false})
          .valueOr({});
  EXPECT_NE(probe.output.find("h264,720"), std::string::npos) << probe.output;
  // It joined late: its first time stamp is that of the key frame the
  // forwarder had taken when it attached (or a later one), more than 1.5 s
  // into the capture. FFmpeg gives seconds to the microsecond.
  const util::RunResult firstVideo =
      util::runCollect("/usr/bin/ffprobe",
                       {"-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts_time,flags",
                        "-read_intervals", "%+#1", "-of", "csv=p=0", file},
                       {.timeout = 15s, .mergeStderr = false})
          .valueOr({});
  EXPECT_NE(firstVideo.output.find(",K"), std::string::npos) << firstVideo.output;
  const double begins = std::atof(firstVideo.output.c_str());
  const auto inSeconds = [](std::int64_t pts) { return static_cast<double>(pts) / kTicksPerSecond; };
  EXPECT_GE(begins, inSeconds(joined.start.pts) - 1e-5) << firstVideo.output;
  EXPECT_GT(begins - inSeconds(first().start.pts), 1.5) << firstVideo.output;
  EXPECT_EQ(testing_support::decodeErrors(file), "");
}

// A relay that stops reading for several groups of pictures (a server that
// takes long to answer) skips ahead, and what it gets still decodes without
// an error: no picture or sound frame of either rendition is cut in two.
TEST_F(RealCopyTasks, ARelayThatFallsBehindGetsAStreamThatDecodes) {
  PipeEnds relay;
  forward_->attach(relay.releaseWrite());
  std::string got;
  const auto readFor = [&](std::chrono::milliseconds span) {
    const auto until = std::chrono::steady_clock::now() + span;
    char buf[65536];
    while (std::chrono::steady_clock::now() < until) {
      pollfd in{relay.read, POLLIN, 0};
      if (::poll(&in, 1, 50) <= 0) continue;
      const ssize_t n = ::read(relay.read, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  };
  // The stimulus itself: reading for a while, then not reading for more than
  // two groups of pictures (2 s each), three times.
  for (int i = 0; i < 3; i++) {
    readFor(1500ms);
    std::this_thread::sleep_for(4500ms);
  }
  readFor(1500ms);
  // The forwarder gives the relay the rest before it ends.
  std::thread reading([&] { got += readAll(relay.read); });
  stop();
  reading.join();

  EXPECT_GT(forward_->dropped(), 0u) << "the relay never fell behind";
  ASSERT_GT(got.size(), 100u * ts::kPacketSize);
  EXPECT_EQ(testing_support::decodeErrors(dir_.write("relay.ts", got)), "");
}

}  // namespace
}  // namespace engine
