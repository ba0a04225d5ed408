// The encoder binary keeps the computer awake while a live run lasts, with
// stand-ins for systemd-inhibit and caffeinate first on its PATH: held from
// the start of a live run until Stop and not for a preview, the macOS tool
// through BRENVOLA_PLATFORM, let go when the encoder is killed outright, and
// a missing tool told once in the log however many runs go live.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/awake_tools.h"
#include "support/encoder_process.h"
#include "support/fake_site.h"
#include "support/ports.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "util/fs.h"
#include "util/http_client.h"
#include "util/platform.h"
#include "util/text.h"

namespace {

using namespace std::chrono_literals;
using testing_support::AwakeTools;
using testing_support::EncoderProcess;
using testing_support::FakeSite;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::waitForFile;
using testing_support::waitUntil;

constexpr const char* kLive = "mode=live&cam=test&mic=test&quality=low&backup=0&extra=0";
constexpr const char* kPreview = "mode=preview&cam=test&mic=test&quality=low&backup=0&extra=0";

// The encoder, paired with a stand-in site whose SRT address nobody listens
// on (a live run goes on trying), and a stand-in FFmpeg whose runs wait to
// be told to quit.
class LiveRunAwake : public ::testing::Test {
 protected:
  void SetUp() override {
    site_.answer("/api/encoder/config",
                 {200, R"({"usable":true,"srt":"srt://127.0.0.1:)" +
                           std::to_string(testing_support::freePort(SOCK_DGRAM)) + R"("})"});
    site_.answer("/api/encoder/status", {200, "{}"});
    ASSERT_FALSE(util::makeDirs(settings_, 0700));
    dir_.write("settings/config.json", "{\"server\": \"" + site_.url() + "\", \"token\": \"tok\"}", 0600);
    dir_.write("ffmpeg",
               "#!/bin/sh\n"
               "case \" $* \" in\n"
               "*' -progress '*) read cmd; exit 0 ;;\n"
               "esac\n",
               0755);
  }

  std::unique_ptr<EncoderProcess> start() {
    auto enc = std::make_unique<EncoderProcess>(std::vector<std::string>{
        "-no-browser", "-config-dir", settings_, "-port", "0", "-ffmpeg", dir_.file("ffmpeg")});
    auto address = waitForFile(settings_ + "/running");
    if (!address) {
      ADD_FAILURE() << "no running file: " << enc->console();
      return enc;
    }
    address_ = *address;
    return enc;
  }

  // Sends a request to the encoder; the answer's status and body.
  std::pair<long, std::string> call(const std::string& method, const std::string& path,
                                    const std::string& body = "") {
    const size_t k = address_.find("/?k=");
    util::HttpClient client(10s);
    util::HttpRequest req{method, address_.substr(0, k) + path, {{"X-Token", address_.substr(k + 4)}}, body};
    if (!body.empty()) req.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    auto res = client.send(req, 1 << 20);
    if (!res) return {-1, res.error().text};
    return {res->status, res->body};
  }

  // Starts a run of the given form, or stops the run (which waits for it to
  // end); fails the test on any answer but 200.
  void post(const std::string& path, const std::string& form = "") {
    auto [status, body] = call("POST", path, form);
    ASSERT_EQ(status, 200) << path << " " << form << ": " << body;
  }

  TempDir dir_;
  FakeSite site_;
  AwakeTools tools_{dir_};
  const std::string settings_ = dir_.file("settings");
  ScopedEnv home_{"HOME", dir_.path()};
  std::string address_;
};

TEST_F(LiveRunAwake, HeldFromGoingLiveUntilStop) {
  struct Case {
    std::optional<std::string> platform;  // BRENVOLA_PLATFORM
    const char* tool;
    std::string args;
    bool pidLast;  // the encoder's process id follows the arguments
  } cases[] = {
      {std::nullopt, "systemd-inhibit",
       "--what=idle:sleep --who=brenvola-encoder --why=Live show --mode=block cat", false},
      {"darwin", "caffeinate", "-i -w", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    ::unlink(dir_.file("awake").c_str());
    ScopedEnv platform(util::kPlatformVariable, c.platform);
    ScopedEnv path("PATH", tools_.bin() + ":/usr/bin:/bin");
    auto enc = start();
    ASSERT_FALSE(address_.empty());

    // A preview holds nothing: by the end of Stop's wait, its supervisor
    // would have started the tool and let go of it again.
    post("/api/start", kPreview);
    post("/api/stop");
    EXPECT_TRUE(tools_.holds().empty());

    post("/api/start", kLive);
    ASSERT_TRUE(waitUntil([&] { return !tools_.holds().empty(); })) << enc->console();
    auto holds = tools_.holds();
    ASSERT_EQ(holds.size(), 1u);
    EXPECT_EQ(holds[0].tool, c.tool);
    EXPECT_EQ(holds[0].args, c.pidLast ? c.args + " " + std::to_string(enc->pid()) : c.args);
    EXPECT_FALSE(holds[0].ended);

    post("/api/stop");
    EXPECT_TRUE(waitUntil([&] { return tools_.holds()[0].ended; })) << enc->console();
    enc->signal(SIGINT);
    EXPECT_EQ(enc->waitExit(), 0);
    EXPECT_EQ(tools_.holds().size(), 1u);
    EXPECT_FALSE(util::contains(enc->console(), "kept awake")) << enc->console();
  }
}

// Killed outright, the encoder cannot let go itself: systemd-inhibit's `cat`
// reads the end of our pipe, and the hold ends with it.
TEST_F(LiveRunAwake, KilledEncoderLetsGo) {
  ScopedEnv path("PATH", tools_.bin() + ":/usr/bin:/bin");
  auto enc = start();
  ASSERT_FALSE(address_.empty());
  post("/api/start", kLive);
  ASSERT_TRUE(waitUntil([&] { return !tools_.holds().empty(); })) << enc->console();
  enc->signal(SIGKILL);
  EXPECT_TRUE(enc->waitExit().has_value());
  EXPECT_TRUE(waitUntil([&] { return tools_.holds()[0].ended; }));
}

// Without the tool, the log says so at the first live run, and only there.
TEST_F(LiveRunAwake, MissingToolIsToldOnce) {
  ScopedEnv path("PATH", dir_.file("settings"));
  auto enc = start();
  ASSERT_FALSE(address_.empty());
  const std::string line = "the computer is not kept awake: systemd-inhibit was not found";
  post("/api/start", kLive);
  EXPECT_TRUE(enc->waitForConsole(line)) << enc->console();
  post("/api/stop");
  post("/api/start", kLive);
  post("/api/stop");
  const std::string console = enc->console();
  EXPECT_EQ(console.find(line), console.rfind(line)) << console;
  enc->signal(SIGINT);
  EXPECT_EQ(enc->waitExit(), 0);
}

}  // namespace
