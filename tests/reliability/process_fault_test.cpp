// Faults caused for real around a live run of the encoder binary with
// Debian's FFmpeg sending to an SRT listener on loopback: the encoder killed
// outright, interrupted, its settings file killed while saving, and FFmpeg
// misbehaving in every way during a supervised run.

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <thread>

#include "app/config.h"
#include "engine/control.h"
#include "support/encoder_process.h"
#include "support/engine_fixture.h"
#include "support/fake_site.h"
#include "support/ports.h"
#include "support/processes.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "util/fs.h"
#include "util/http_client.h"
#include "util/process.h"
#include "util/text.h"

namespace {

using namespace std::chrono_literals;
using testing_support::childrenOf;
using testing_support::EncoderProcess;
using testing_support::FakeSite;
using testing_support::freePort;
using testing_support::signalPending;
using testing_support::TempDir;
using testing_support::waitForFile;
using testing_support::waitUntil;

// True once the process has ended (gone, or a zombie nobody reaps yet).
bool ended(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return true;
  const size_t close = stat.rfind(')');
  return close == std::string::npos || stat.substr(close + 2, 1) == "Z";
}

// The encoder binary, paired with a stand-in site whose stream configuration
// points at a real SRT listener (FFmpeg receiving and throwing the stream
// away), with HOME in a temporary folder so that backups land there.
class LiveEncoder : public ::testing::Test {
 protected:
  void SetUp() override {
    const int port = freePort(SOCK_DGRAM);
    auto listener = util::ChildProcess::start(
        "/usr/bin/ffmpeg", {"-hide_banner", "-nostdin", "-loglevel", "error", "-i",
                            "srt://127.0.0.1:" + std::to_string(port) + "?mode=listener", "-f", "null", "-"});
    ASSERT_TRUE(listener) << listener.error().text;
    listener_ = std::move(listener.value());
    site_.answer("/api/encoder/config",
                 {200, R"({"usable":true,"srt":"srt://127.0.0.1:)" + std::to_string(port) + R"("})"});
    site_.answer("/api/encoder/status", {200, R"({"live":true})"});
    settings_ = dir_.file("settings");
    ASSERT_FALSE(util::makeDirs(settings_, 0700));
    dir_.write("settings/config.json",
               "{\"server\": \"" + site_.url() + "\", \"token\": \"tok\", \"backup\": true}", 0600);
    const char* home = std::getenv("HOME");
    oldHome_ = home ? home : "";
    ::setenv("HOME", dir_.path().c_str(), 1);
    // The user's own configuration folder could send the videos elsewhere.
    if (const char* config = std::getenv("XDG_CONFIG_HOME")) oldConfig_ = config;
    ::unsetenv("XDG_CONFIG_HOME");
  }
  void TearDown() override {
    ::setenv("HOME", oldHome_.c_str(), 1);
    if (oldConfig_) ::setenv("XDG_CONFIG_HOME", oldConfig_->c_str(), 1);
    for (pid_t pid : leftovers_) ::kill(pid, SIGKILL);
  }

  std::unique_ptr<EncoderProcess> startEncoder() {
    auto enc = std::make_unique<EncoderProcess>(std::vector<std::string>{
        "-no-browser", "-config-dir", settings_, "-port", std::to_string(freePort(SOCK_STREAM))});
    return enc;
  }

  // Sends a request to the encoder at `address` (as written in its running
  // file); the answer's status and body.
  std::pair<long, std::string> call(const std::string& address, const std::string& method,
                                    const std::string& path, const std::string& body = "") {
    const size_t k = address.find("?k=");
    const std::string base = address.substr(0, address.find('/', 8));
    util::HttpClient client(10s);
    util::HttpRequest req{method, base + path, {{"X-Token", address.substr(k + 3)}}, body};
    if (!body.empty()) req.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    auto res = client.send(req, 1 << 20);
    if (!res) return {-1, res.error().text};
    return {res->status, res->body};
  }

  // Starts a live run with a backup and waits until FFmpeg sends.
  void goLive(const std::string& address) {
    auto [status, body] =
        call(address, "POST", "/api/start", "mode=live&cam=test&mic=test&quality=low&backup=1");
    ASSERT_EQ(status, 200) << body;
    ASSERT_TRUE(waitUntil(
        [&] {
          auto [st, state] = call(address, "GET", "/api/state");
          return util::contains(state, "\"phase\":\"running\"");
        },
        20s))
        << call(address, "GET", "/api/state").second;
    // The backup folder, as the encoder shows it: under the videos folder of
    // the temporary home.
    const auto state = nlohmann::json::parse(call(address, "GET", "/api/state").second, nullptr, false);
    backupDir_ = state.is_object() ? state.value("backup_dir", "") : "";
    ASSERT_TRUE(util::startsWith(backupDir_, dir_.path() + "/")) << backupDir_;
  }

  std::vector<std::string> backups() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(backupDir_, ec)) {
      out.push_back(e.path().string());
    }
    return out;
  }

  // The run's one backup file, not empty and ending on a whole MPEG-TS
  // packet: the capture FFmpeg quit instead of being killed mid-write.
  void expectOneWholeBackup() const {
    const auto files = backups();
    ASSERT_EQ(files.size(), 1u);
    const auto size = std::filesystem::file_size(files[0]);
    EXPECT_GT(size, 0u);
    EXPECT_EQ(size % 188, 0u) << "the backup ends in a cut packet: FFmpeg did not quit";
    // The recording and its folder are the user's alone.
    for (const std::string& path : {files[0], backupDir_}) {
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, S_ISDIR(st.st_mode) ? 0700u : 0600u) << path;
    }
  }

  TempDir dir_;
  FakeSite site_;
  std::unique_ptr<util::ChildProcess> listener_;
  std::string settings_;
  std::string backupDir_;
  std::string oldHome_;
  std::optional<std::string> oldConfig_;
  std::vector<pid_t> leftovers_;
};

// Killed outright, the encoder cannot stop its FFmpegs; they must still end
// within a few seconds instead of going on sending the camera. The running
// file is left behind, and the next start replaces it and works.
TEST_F(LiveEncoder, SigkillEndsItsFFmpegWithinSeconds) {
  auto enc = startEncoder();
  ASSERT_TRUE(enc->started());
  auto address = waitForFile(settings_ + "/running");
  ASSERT_TRUE(address.has_value()) << enc->console();
  ASSERT_NO_FATAL_FAILURE(goLive(*address));
  // The capture FFmpeg (the encoder sends SRT itself): it ends through its
  // broken pipes.
  const std::vector<pid_t> ffmpegs = childrenOf(enc->pid(), "ffmpeg");
  ASSERT_EQ(ffmpegs.size(), 1u);
  leftovers_ = ffmpegs;

  enc->signal(SIGKILL);
  EXPECT_TRUE(enc->waitExit().has_value());
  for (pid_t pid : ffmpegs) {
    EXPECT_TRUE(waitUntil([&] { return ended(pid); }, 5s))
        << "FFmpeg " << pid << " still runs after the encoder died";
  }
  EXPECT_EQ(util::readFile(settings_ + "/running"), address);

  auto next = startEncoder();
  auto replaced =
      waitForFile(settings_ + "/running", 15s, [&](const std::string& text) { return text != *address; });
  ASSERT_TRUE(replaced.has_value()) << next->console();
  EXPECT_EQ(call(*replaced, "GET", "/api/state").first, 200);
  next->signal(SIGINT);
  EXPECT_EQ(next->waitExit(), 0);
}

// Each end signal: an interrupt, a request to end, a hang-up.
class LiveEncoderEnd : public LiveEncoder, public ::testing::WithParamInterface<int> {};

// An end signal during a live run asks FFmpeg to quit, so the backup is
// finished (a whole number of transport-stream packets: a killed FFmpeg
// leaves its last buffer cut anywhere), removes the running file and exits
// 0; a second signal meanwhile changes nothing.
TEST_P(LiveEncoderEnd, FinishesTheBackupAndExitsZero) {
  const int sig = GetParam();
  auto enc = startEncoder();
  auto address = waitForFile(settings_ + "/running");
  ASSERT_TRUE(address.has_value()) << enc->console();
  ASSERT_NO_FATAL_FAILURE(goLive(*address));
  // Until FFmpeg is well into writing the backup.
  EXPECT_TRUE(waitUntil(
      [&] {
        const auto files = backups();
        std::error_code ec;
        return files.size() == 1 && std::filesystem::file_size(files[0], ec) >= 64 * 1024;
      },
      20s));
  const std::vector<pid_t> ffmpegs = childrenOf(enc->pid(), "ffmpeg");
  leftovers_ = ffmpegs;
  ASSERT_EQ(backups().size(), 1u);

  enc->signal(sig);
  // The second signal once the encoder has taken the first one.
  EXPECT_TRUE(waitUntil([&] { return !signalPending(enc->pid(), sig); }));
  enc->signal(sig);
  EXPECT_EQ(enc->waitExit(20s), 0) << enc->console();
  EXPECT_FALSE(util::readFile(settings_ + "/running").has_value());
  for (pid_t pid : ffmpegs) EXPECT_TRUE(ended(pid));
  expectOneWholeBackup();
}

INSTANTIATE_TEST_SUITE_P(Signals, LiveEncoderEnd, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == SIGINT    ? "Interrupt"
                                              : info.param == SIGTERM ? "RequestToEnd"
                                                                      : "HangUp");
                         });

// An interrupt while the server is gone (a connection being tried) still
// finishes the backup on a whole packet and exits 0: the capture FFmpeg
// quits, and the connection under way is given up at once.
TEST_F(LiveEncoder, SigintDuringAnOutageFinishesTheBackup) {
  auto enc = startEncoder();
  auto address = waitForFile(settings_ + "/running");
  ASSERT_TRUE(address.has_value()) << enc->console();
  ASSERT_NO_FATAL_FAILURE(goLive(*address));
  listener_->kill();
  listener_->wait();
  ASSERT_TRUE(waitUntil(
      [&] {
        return util::contains(call(*address, "GET", "/api/state").second, "\"phase\":\"reconnecting\"");
      },
      20s))
      << enc->console();
  // Into the next try: the State counts a failed try and none is due.
  ASSERT_TRUE(waitUntil(
      [&] {
        const auto state = nlohmann::json::parse(call(*address, "GET", "/api/state").second, nullptr, false);
        return state.is_object() && state.value("phase", "") == "reconnecting" &&
               state.value("tries", 0) >= 1 && state.value("retry_in", 1) == 0;
      },
      20s))
      << enc->console();
  const std::vector<pid_t> ffmpegs = childrenOf(enc->pid(), "ffmpeg");
  leftovers_ = ffmpegs;
  ASSERT_EQ(backups().size(), 1u);

  enc->signal(SIGINT);
  EXPECT_EQ(enc->waitExit(20s), 0) << enc->console();
  for (pid_t pid : ffmpegs) EXPECT_TRUE(ended(pid));
  expectOneWholeBackup();
}

// The settings file saved in a loop by a process that is killed at random
// moments is always either the old or the new complete file.
TEST(SettingsFile, KilledWhileSavingIsAlwaysOldOrNew) {
  TempDir dir;
  app::Config a, b;
  a.Server = "https://a.example";
  a.Token = std::string(200, 'a');
  a.Name = "Studio A";
  b.Server = "https://b.example";
  b.Token = std::string(5000, 'b');
  b.Cam = "FaceTime HD Camera";
  b.Backup = false;
  const std::string textA = app::encodeConfig(a), textB = app::encodeConfig(b);
  auto saver = std::make_shared<app::App>();
  saver->dir = dir.path();
  {
    util::MutexLock l(saver->mu);
    saver->cfg = a;
    ASSERT_FALSE(saver->saveLocked());
  }
  std::mt19937 rng(12345);
  for (int round = 0; round < 40; round++) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Only async-signal-safe work and the save itself in the child.
      for (int i = 0;; i++) {
        util::MutexLock l(saver->mu);
        saver->cfg = i % 2 ? a : b;
        (void)saver->saveLocked();
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500 + rng() % 20000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const auto text = util::readFile(dir.file("config.json"));
    ASSERT_TRUE(text.has_value());
    EXPECT_TRUE(*text == textA || *text == textB) << "round " << round << ": " << text->size() << " bytes";
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("config.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

// FFmpeg that crashes at random moments, hangs without reading its standard
// input, floods its standard error or writes garbage to its standard output:
// the run keeps retrying, the State stays readable, and after Stop no FFmpeg
// is left.
TEST(MisbehavingFFmpeg, RunKeepsRetryingAndStopLeavesNothing) {
  engine_test::EngineFixture fx;
  // The attempts take the faults in turn, so that the run has retried through
  // each of them before it meets the one that hangs until it is killed.
  const std::string counter = fx.dir.file("attempts");
  const std::string hung = fx.dir.file("hung");
  fx.fakeFFmpeg("hung='" + hung + "'\n" + "n=$(cat '" + counter +
                "' 2>/dev/null || echo 0); echo $((n + 1)) > '" + counter +
                "'\n"
                "case $(( n % 4 )) in\n"
                "0) echo frame=5 >&2; sleep 0.$(( $(od -An -N1 -tu1 /dev/urandom) % 10 )); kill -SEGV $$ ;;\n"
                "1) head -c 3000000 /dev/zero | tr '\\0' 'e' >&2; echo 'error: flood' >&2; exit 1 ;;\n"
                "2) head -c 2000000 /dev/urandom; echo 'Content-Length: 5' ; echo; echo abc; exit 1 ;;\n"
                "3) trap '' INT TERM; echo frame=3 >&2; : > \"$hung\"; while :; do sleep 1; done ;;\n"
                "esac");
  FakeSite site;
  site.answer("/api/encoder/config",
              {200, R"({"usable":true,"rtmp_url":"rtmp://127.0.0.1:9/app","rtmp_key":"k"})"});
  {
    util::MutexLock l(fx.app->mu);
    fx.app->cfg.Server = site.url();
    fx.app->cfg.Token = "tok";
  }
  ASSERT_FALSE(engine::Start(*fx.app, app::Mode::Live, "test", "test", "standard", false, false, false));
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until && fx.calls().size() < 4) {
    const app::State s = fx.state();
    EXPECT_EQ(s.Mode, app::Mode::Live);
    EXPECT_FALSE(nlohmann::json::parse(app::stateJson(s), nullptr, false).is_discarded());
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_GE(fx.calls().size(), 4u) << "the run did not retry through every fault";
  // The last one hangs.
  ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(hung); }, 10s));
  const auto stopAt = std::chrono::steady_clock::now();
  fx.app->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 10s);
  EXPECT_EQ(fx.state().Mode, app::Mode::Idle);
  EXPECT_TRUE(waitUntil([] { return engine_test::childrenNamed("ffmpeg").empty(); }, 10s));
}

}  // namespace
