// The argument lists run by the real FFmpeg: the preview writes pictures and
// level lines; a live run's capture FFmpeg writes a backup copy and its copy
// of the stream, which the encoder's forwarder hands to the relay FFmpeg,
// which reaches real SRT and RTMP receivers on loopback.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/server_cfg.h"
#include "engine/args.h"
#include "engine/forward.h"
#include "engine/srt_sender.h"
#include "support/ports.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "util/process.h"

namespace engine {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::freePort;
using testing_support::waitUntil;

constexpr const char* kFfmpeg = "/usr/bin/ffmpeg";
constexpr const char* kFfprobe = "/usr/bin/ffprobe";

// Whether the FFmpeg here can run the tests ("" when it can), and why not.
std::string ffmpegMissing(bool needSrt) {
  static const auto protocols =
      util::runCollect(kFfmpeg, {"-hide_banner", "-protocols"}, {.timeout = 10s, .mergeStderr = false});
  if (!protocols || protocols->exitCode != 0) return "no usable ffmpeg at /usr/bin/ffmpeg";
  if (needSrt && protocols->output.find("\n  srt\n") == std::string::npos) return "ffmpeg without srt";
  return "";
}

// One FFmpeg process: its standard output and error collected, its exit
// noticed, asked to quit with "q" on its standard input as the encoder does.
class FfmpegRun {
 public:
  explicit FfmpegRun(const std::vector<std::string>& args, const util::ChildOptions& options = {}) {
    auto child = util::ChildProcess::start(kFfmpeg, args, options);
    if (!child.ok()) {
      startError_ = child.error().text;
      return;
    }
    child_ = std::move(child.value());
    outReader_ = std::thread([this] { collect(child_->stdoutFd(), out_); });
    errReader_ = std::thread([this] { collect(child_->stderrFd(), err_); });
    waiter_ = std::thread([this] {
      const int code = child_->wait();
      std::lock_guard<std::mutex> lock(mu_);
      exit_ = code;
      exited_.notify_all();
    });
  }

  ~FfmpegRun() {
    if (!child_) return;
    if (!exitCode()) child_->kill();
    waiter_.join();
    outReader_.join();
    errReader_.join();
  }

  const std::string& startError() const { return startError_; }
  pid_t pid() const { return child_ ? child_->pid() : -1; }
  void quit() { child_->writeStdin("q\n"); }
  int copyFd(size_t i = 0) const { return child_->extraFd(i); }
  util::Fd releaseStdin() { return child_->releaseStdin(); }
  std::optional<int> exitCode() const {
    std::lock_guard<std::mutex> lock(mu_);
    return exit_;
  }
  // The exit status; nullopt when it was still running after `limit` and
  // had to be killed.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    if (exited_.wait_for(lock, limit, [this] { return exit_.has_value(); })) return exit_;
    lock.unlock();
    child_->kill();
    return std::nullopt;
  }
  std::string out() const {
    std::lock_guard<std::mutex> lock(mu_);
    return out_;
  }
  std::string err() const {
    std::lock_guard<std::mutex> lock(mu_);
    return err_;
  }

 private:
  void collect(int fd, std::string& into) {
    char buf[16384];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      std::lock_guard<std::mutex> lock(mu_);
      into.append(buf, static_cast<size_t>(n));
    }
  }

  std::string startError_;
  std::unique_ptr<util::ChildProcess> child_;
  std::thread outReader_, errReader_, waiter_;
  mutable std::mutex mu_;
  std::condition_variable exited_;
  std::string out_, err_;
  std::optional<int> exit_;
};

// A UDP relay on a loopback port that hands each new sender to the next
// backend port. The main and the extra rendition both call the same SRT
// address, while one FFmpeg listener takes one caller only: the relay lets
// two listeners stand behind one address.
class UdpSplitter {
 public:
  UdpSplitter(int port, std::vector<int> backends) : backends_(std::move(backends)) {
    front_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in addr = loopback(port);
    ok_ = front_ >= 0 && ::bind(front_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    if (ok_) thread_ = std::thread([this] { loop(); });
  }
  ~UdpSplitter() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (const Peer& p : peers_) ::close(p.fd);
    if (front_ >= 0) ::close(front_);
  }
  bool ok() const { return ok_; }

 private:
  struct Peer {
    sockaddr_in client;
    int fd;  // connected to the client's backend
  };

  static sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return addr;
  }

  Peer* peerFor(const sockaddr_in& from) {
    for (Peer& p : peers_) {
      if (p.client.sin_port == from.sin_port && p.client.sin_addr.s_addr == from.sin_addr.s_addr) return &p;
    }
    if (peers_.size() == backends_.size()) return nullptr;
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in to = loopback(backends_[peers_.size()]);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      if (fd >= 0) ::close(fd);
      return nullptr;
    }
    peers_.push_back({from, fd});
    return &peers_.back();
  }

  void loop() {
    char buf[65536];
    while (!stop_) {
      std::vector<pollfd> fds = {{front_, POLLIN, 0}};
      for (const Peer& p : peers_) fds.push_back({p.fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(front_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (Peer* p = n > 0 ? peerFor(from) : nullptr) ::send(p->fd, buf, static_cast<size_t>(n), 0);
      }
      for (size_t i = 1; i < fds.size(); i++) {
        if (!(fds[i].revents & POLLIN)) continue;
        const Peer& p = peers_[i - 1];
        const ssize_t n = ::recv(p.fd, buf, sizeof buf, 0);
        if (n > 0) {
          ::sendto(front_, buf, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(&p.client),
                   sizeof p.client);
        }
      }
    }
  }

  std::vector<int> backends_;
  std::vector<Peer> peers_;  // only touched by the relay thread
  int front_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A live run as the encoder makes it: the capture FFmpeg with a copy per
// rendition on descriptors 3 and 4, a forwarder per copy, and a sender per
// rendition: the in-process SRT sender when the site offers SRT, else one
// relay FFmpeg (RTMP).
class LiveRun {
 public:
  LiveRun(const app::Config& cfg, const std::string& backup, const app::serverCfg& sc)
      : capture_(buildArgs(util::Platform::Darwin, app::Mode::Live, false, backup, cfg),
                 {.extraOutputs = cfg.Extra ? 2u : 1u}) {
    if (!capture_.startError().empty()) return;
    const size_t renditions = cfg.Extra ? 2 : 1;
    for (size_t i = 0; i < renditions; i++) {
      forwards_.push_back(std::make_unique<CopyForwarder>(capture_.copyFd(i)));
      if (usesSrt(sc)) {
        auto target = parseSrtTarget(sc.SRT, sc.Passphrase, i == 0 ? "" : extraSuffix(cfg));
        if (!target) {
          error_ = target.error().text;
          continue;
        }
        auto sender = std::make_shared<SrtSender>(*target, 6'000'000);
        if (auto err = sender->open()) error_ += err->text;
        senders_.push_back(sender);
        forwards_.back()->attach(std::shared_ptr<Sender>(sender));
      } else {
        const std::string address = rtmpAddress(sc) + (i == 0 ? "" : "_" + extraSuffix(cfg));
        relays_.push_back(std::make_unique<FfmpegRun>(relayArgs(address, "")));
        error_ += relays_.back()->startError();
        forwards_.back()->attach(relays_.back()->releaseStdin());
      }
    }
    for (auto& f : forwards_) forwarding_.emplace_back([fw = f.get()] { fw->run(); });
  }
  ~LiveRun() {
    if (!forwarding_.empty()) capture_.wait(1ms);
    for (auto& t : forwarding_) t.join();
  }

  std::string startError() const { return capture_.startError() + error_; }
  bool ended() const {
    return capture_.exitCode().has_value() || std::any_of(relays_.begin(), relays_.end(), [](const auto& r) {
             return r->exitCode().has_value();
           });
  }
  std::string err() const {
    std::string out = "--- capture ---\n" + capture_.err();
    for (const auto& r : relays_) out += "--- relay ---\n" + r->err();
    return out;
  }

  // Stops as the encoder does: "q" to the capture FFmpeg; a relay ends at
  // the end of its input, a sender lingers and closes; all end cleanly.
  void stop() {
    capture_.quit();
    EXPECT_EQ(capture_.wait(15s), std::optional<int>(0)) << err();
    for (auto& t : forwarding_) t.join();
    forwarding_.clear();
    for (auto& s : senders_) s->close();
    for (auto& r : relays_) EXPECT_EQ(r->wait(15s), std::optional<int>(0)) << err();
  }

 private:
  FfmpegRun capture_;
  std::string error_;
  std::vector<std::unique_ptr<FfmpegRun>> relays_;
  std::vector<std::shared_ptr<SrtSender>> senders_;
  std::vector<std::unique_ptr<CopyForwarder>> forwards_;
  std::vector<std::thread> forwarding_;
};

// The streams of a media file as ffprobe reads them, sorted: "aac",
// "h264 720" ...
std::vector<std::string> streamsOf(const std::string& path) {
  const util::RunResult r =
      util::runCollect(kFfprobe,
                       {"-v", "error", "-show_entries", "stream=codec_name,height", "-of", "json", path},
                       {.timeout = 15s, .mergeStderr = false})
          .valueOr({});
  std::vector<std::string> out;
  try {
    const nlohmann::json probe = nlohmann::json::parse(r.output);
    for (const auto& s : probe.at("streams")) {
      std::string d = s.value("codec_name", "?");
      if (s.contains("height")) d += " " + std::to_string(s.at("height").get<int>());
      out.push_back(d);
    }
  } catch (const std::exception& e) {
    out.push_back(std::string("unreadable: ") + e.what());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::uintmax_t sizeOf(const std::string& path) {
  std::error_code ec;
  const std::uintmax_t n = std::filesystem::file_size(path, ec);
  return ec ? 0 : n;
}

std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

size_t countOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) n++;
  return n;
}

app::Config testSources(bool extra) {
  app::Config cfg;
  cfg.Cam = "test";
  cfg.Mic = "test";
  cfg.Extra = extra;
  return cfg;
}

// Width and height from the frame header of a JPEG picture; {0, 0} when
// there is none.
std::pair<int, int> jpegSize(const std::string& jpeg) {
  size_t i = 2;
  while (i + 9 < jpeg.size() && static_cast<unsigned char>(jpeg[i]) == 0xFF) {
    const unsigned char marker = static_cast<unsigned char>(jpeg[i + 1]);
    const size_t len =
        (static_cast<unsigned char>(jpeg[i + 2]) << 8) | static_cast<unsigned char>(jpeg[i + 3]);
    if (marker >= 0xC0 && marker <= 0xC3) {
      const int h = (static_cast<unsigned char>(jpeg[i + 5]) << 8) | static_cast<unsigned char>(jpeg[i + 6]);
      const int w = (static_cast<unsigned char>(jpeg[i + 7]) << 8) | static_cast<unsigned char>(jpeg[i + 8]);
      return {w, h};
    }
    i += 2 + len;
  }
  return {0, 0};
}

TEST(ArgsWithFfmpeg, PreviewWritesPicturesAndLevelLines) {
  if (std::string why = ffmpegMissing(false); !why.empty()) GTEST_SKIP() << why;
  FfmpegRun run(buildArgs(util::Platform::Darwin, app::Mode::Preview, false, "", testSources(true)));
  ASSERT_EQ(run.startError(), "");

  const std::string kLevel = "lavfi.astats.Overall.RMS_level=";
  const bool enough = waitUntil(
      [&] { return countOf(run.out(), "Content-type: image/jpeg") >= 3 && countOf(run.err(), kLevel) >= 5; },
      20s);
  run.quit();
  EXPECT_EQ(run.wait(10s), std::optional<int>(0)) << run.err();
  ASSERT_TRUE(enough) << run.err();

  // Multipart JPEG: each part a boundary, its headers and exactly the
  // announced number of bytes of one 320x180 picture.
  const std::string out = run.out();
  size_t at = 0;
  int parts = 0;
  while (out.compare(at, 10, "--ffmpeg\r\n") == 0) {
    const size_t headersEnd = out.find("\r\n\r\n", at);
    if (headersEnd == std::string::npos) break;  // cut off at the end
    const std::string headers = out.substr(at, headersEnd - at);
    EXPECT_NE(headers.find("Content-type: image/jpeg"), std::string::npos) << headers;
    const size_t lenAt = headers.find("Content-length: ");
    ASSERT_NE(lenAt, std::string::npos) << headers;
    const size_t len = std::stoul(headers.substr(lenAt + 16));
    const size_t body = headersEnd + 4;
    if (body + len + 2 > out.size()) break;  // the last part may be cut off
    const std::string jpeg = out.substr(body, len);
    EXPECT_EQ(jpeg.substr(0, 2), "\xFF\xD8");
    EXPECT_EQ(jpeg.substr(len - 2), "\xFF\xD9");
    EXPECT_EQ(jpegSize(jpeg), std::make_pair(320, 180));
    EXPECT_EQ(out.substr(body + len, 2), "\r\n");
    at = body + len + 2;
    parts++;
  }
  EXPECT_GE(parts, 3);

  // The level of the 440 Hz test tone (amplitude 1/8): about -21 dB in
  // every 0.1 s frame.
  const std::string err = run.err();
  int levels = 0;
  for (size_t p = err.find(kLevel); p != std::string::npos; p = err.find(kLevel, p + 1)) {
    const double db = std::stod(err.substr(p + kLevel.size()));
    EXPECT_NEAR(db, -21.07, 0.5);
    levels++;
  }
  EXPECT_GE(levels, 5);
  // The progress lines on the same stream.
  EXPECT_NE(err.find("\nprogress=continue"), std::string::npos);
  EXPECT_NE(err.find("\nframe="), std::string::npos);
}

// The options of a receiver: quiet, and a short look at the incoming stream
// before it writes (by default it would read 5 s of stream first), long
// enough to meet the first sound: a relay begins with the burst of a key
// frame, and the muxer gathers sound into larger packets.
const std::vector<std::string> kReceiver = {"-hide_banner",     "-nostdin", "-loglevel",  "error",  "-y",
                                            "-analyzeduration", "1000000",  "-probesize", "1000000"};

// A receiver of one SRT connection, writing what it gets to a file.
std::vector<std::string> srtReceiver(int port, const std::string& passphrase, const std::string& file) {
  std::vector<std::string> args = kReceiver;
  if (!passphrase.empty()) args.insert(args.end(), {"-passphrase", passphrase});
  args.insert(args.end(), {"-i", "srt://127.0.0.1:" + std::to_string(port) + "?mode=listener", "-c", "copy",
                           "-f", "mpegts", file});
  return args;
}

// A live run of the test sources with the extra rendition and a backup copy,
// sent over SRT to two listeners behind one address. The receivers get the
// passphrase as it is (not inside an address), so they show that FFmpeg
// reads the one in the stream address the same way. `addressTail` is added
// to the site's SRT address.
void liveToSrt(const std::string& passphrase, const std::string& addressTail) {
  testing_support::TempDir dir;
  const int front = freePort(SOCK_DGRAM), first = freePort(SOCK_DGRAM), second = freePort(SOCK_DGRAM);
  ASSERT_GT(front, 0);
  UdpSplitter relay(front, {first, second});
  ASSERT_TRUE(relay.ok());
  FfmpegRun recv1(srtReceiver(first, passphrase, dir.file("recv1.ts")));
  FfmpegRun recv2(srtReceiver(second, passphrase, dir.file("recv2.ts")));
  ASSERT_TRUE(waitUntil([&] {
    return testing_support::readyOn(recv1.pid(), first, SOCK_DGRAM) &&
           testing_support::readyOn(recv2.pid(), second, SOCK_DGRAM);
  })) << recv1.err()
      << recv2.err();

  app::serverCfg sc;
  sc.SRT = "srt://127.0.0.1:" + std::to_string(front) + "?streamid=#!::r=live/cam1,m=publish" + addressTail;
  sc.Passphrase = passphrase;
  sc.RTMPURL = "rtmp://127.0.0.1:1/unused";
  sc.RTMPKey = "unused";
  LiveRun sender(testSources(true), dir.file("backup.ts"), sc);
  ASSERT_EQ(sender.startError(), "");

  // Until both receivers have written a good piece, then stop as the encoder
  // does. SRT holds back 2 s of stream at the receiver, and what is still
  // held back when the sender quits is lost, so the end is not waited for.
  const bool received = waitUntil(
      [&] {
        return sender.ended() ||
               (sizeOf(dir.file("recv1.ts")) >= 64 * 1024 && sizeOf(dir.file("recv2.ts")) >= 64 * 1024);
      },
      25s);
  ASSERT_NO_FATAL_FAILURE(sender.stop());
  ASSERT_TRUE(received) << sender.err();
  EXPECT_TRUE(recv1.wait(15s).has_value()) << recv1.err();
  EXPECT_TRUE(recv2.wait(15s).has_value()) << recv2.err();

  // The main and the extra rendition, in whichever order they connected.
  std::vector<std::vector<std::string>> got = {streamsOf(dir.file("recv1.ts")),
                                               streamsOf(dir.file("recv2.ts"))};
  std::sort(got.begin(), got.end());
  const std::vector<std::vector<std::string>> want = {{"aac", "h264 360"}, {"aac", "h264 720"}};
  EXPECT_EQ(got, want) << recv1.err() << recv2.err();
  EXPECT_EQ(streamsOf(dir.file("backup.ts")), (std::vector<std::string>{"aac", "h264 720"}));
  EXPECT_EQ(filesIn(dir.path()), (std::vector<std::string>{"backup.ts", "recv1.ts", "recv2.ts"}));
}

TEST(ArgsWithFfmpeg, LiveToSrtWithBackupAndExtraRendition) {
  if (std::string why = ffmpegMissing(true); !why.empty()) GTEST_SKIP() << why;
  // An address that tries to add an output of its own to the tee: it must
  // stay part of the stream address, and no file may appear for it.
  testing_support::TempDir elsewhere;
  liveToSrt("", "&x=|[f=mpegts]" + elsewhere.file("injected.ts"));
  EXPECT_TRUE(filesIn(elsewhere.path()).empty());
}

TEST(ArgsWithFfmpeg, LiveToSrtWithPassphrase) {
  if (std::string why = ffmpegMissing(true); !why.empty()) GTEST_SKIP() << why;
  liveToSrt("correct horse battery staple", "");
}

// RTMP goes out as FLV from the relay, while the capture FFmpeg writes the
// backup copy.
TEST(ArgsWithFfmpeg, LiveToRtmpWithBackup) {
  if (std::string why = ffmpegMissing(false); !why.empty()) GTEST_SKIP() << why;
  testing_support::TempDir dir;
  const int port = freePort(SOCK_STREAM);
  ASSERT_GT(port, 0);
  std::vector<std::string> receiver = kReceiver;
  receiver.insert(receiver.end(),
                  {"-listen", "1", "-i", "rtmp://127.0.0.1:" + std::to_string(port) + "/live/key1", "-c",
                   "copy", "-f", "flv", dir.file("recv.flv")});
  FfmpegRun recv(receiver);
  ASSERT_TRUE(waitUntil([&] { return testing_support::readyOn(recv.pid(), port, SOCK_STREAM); }))
      << recv.err();

  app::serverCfg sc;
  sc.RTMPURL = "rtmp://127.0.0.1:" + std::to_string(port) + "/live//";
  sc.RTMPKey = "key1";
  LiveRun sender(testSources(false), dir.file("backup.ts"), sc);
  ASSERT_EQ(sender.startError(), "");
  const bool received =
      waitUntil([&] { return sender.ended() || sizeOf(dir.file("recv.flv")) >= 128 * 1024; }, 20s);
  ASSERT_NO_FATAL_FAILURE(sender.stop());
  ASSERT_TRUE(received) << sender.err() << recv.err();
  EXPECT_TRUE(recv.wait(15s).has_value()) << recv.err();

  EXPECT_EQ(streamsOf(dir.file("recv.flv")), (std::vector<std::string>{"aac", "h264 720"}));
  EXPECT_EQ(streamsOf(dir.file("backup.ts")), (std::vector<std::string>{"aac", "h264 720"}));
}

}  // namespace
}  // namespace engine
