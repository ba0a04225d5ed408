// Many tasks on one App at once: the page polling the state and the picture
// while runs start and stop, devices are looked for again, the encoder pairs
// and reports to the site, with Debian's FFmpeg running. Run under
// ThreadSanitizer by `make test` (build-tsan); here it checks that every
// answer is one the page can read and that nothing is left running.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "site/api.h"
#include "support/engine_fixture.h"
#include "support/fake_site.h"
#include "support/local_server.h"

namespace {

using namespace std::chrono_literals;
using engine_test::childrenNamed;
using engine_test::EngineFixture;
using testing_support::FakeSite;
using testing_support::waitUntil;
using web::testing::LocalServer;
using web::testing::rawRequest;
using web::testing::request;

class ConcurrencyTasks : public ::testing::Test, public EngineFixture {
 protected:
  void SetUp() override {
    site_.answer("/api/encoder/pair", {200, R"({"token":"tok-1","name":"Studio"})"});
    // Nobody listens at the SRT address: live runs fail and retry.
    site_.answer("/api/encoder/config",
                 {200, R"({"usable":true,"name":"Studio","srt":"srt://127.0.0.1:9?streamid=publish:k",)"
                       R"("passphrase":"0123456789abcdef","watch":"https://watch.example/1"})"});
    site_.answer("/api/encoder/status", {200, R"({"live":true,"kbps":1000,"viewers":4})"});
    server_ = std::make_unique<LocalServer>(app);
    ASSERT_NO_FATAL_FAILURE(server_->start());
  }
  void TearDown() override {
    app->Stop();
    server_.reset();
  }

  // Sends a request as the page does; the status, or -1 without an answer.
  int send(const std::string& method, const std::string& target, const std::string& body = "",
           std::string* answer = nullptr) {
    auto a = rawRequest(
        server_->port(),
        request(method, target, {"Host: " + server_->hostPort(), "X-Token: " + app->uiToken}, body));
    if (!a) return -1;
    if (answer) *answer = a->body;
    return a->status;
  }

  FakeSite site_;
  std::unique_ptr<LocalServer> server_;
};

TEST_F(ConcurrencyTasks, StatePollingBesideStartStopRescanPairingAndHeartbeats) {
  std::atomic<bool> done{false};
  std::atomic<int> states{0}, badStates{0}, pictures{0}, badPictures{0}, badActions{0};

  std::vector<std::thread> tasks;
  for (int i = 0; i < 3; i++) {
    tasks.emplace_back([&] {
      while (!done) {
        std::string body;
        const int st = send("GET", "/api/state", "", &body);
        const auto json = nlohmann::json::parse(body, nullptr, false);
        if (st != 200 || !json.is_object() || !json.contains("mode")) {
          badStates++;
        } else {
          states++;
        }
        const int pic = send("GET", "/preview.jpg");
        if (pic == 200) {
          pictures++;
        } else if (pic != 404) {
          badPictures++;
        }
      }
    });
  }
  tasks.emplace_back([&] {
    while (!done) {
      site::heartbeat(*app);
      std::this_thread::sleep_for(50ms);
    }
  });
  tasks.emplace_back([&] {
    while (!done) {
      (void)app->Snapshot();
      (void)app::stateJson(app->Snapshot());
      std::this_thread::sleep_for(5ms);
    }
  });

  // The page's actions, in a loop. Starting a live run needs the pairing.
  const std::string server = "server=" + util::queryEscape(site_.url()) + "&code=123456";
  const std::vector<std::pair<std::string, std::string>> actions = {
      {"/api/pair", server}, {"/api/start", "mode=preview&cam=test&mic=test&quality=standard"},
      {"/api/rescan", ""},   {"/api/start", "mode=live&cam=test&mic=test&quality=low&backup=1"},
      {"/api/stop", ""},     {"/api/start", "mode=preview&cam=test&mic=&quality=high"},
      {"/api/unpair", ""},   {"/api/stop", ""},
  };
  const auto until = std::chrono::steady_clock::now() + 8s;
  int round = 0;
  while (std::chrono::steady_clock::now() < until) {
    for (const auto& [target, body] : actions) {
      std::string answer;
      const int st = send("POST", target, body, &answer);
      // Refusals (400 with a sentence) are expected, e.g. live without SRT
      // reachable; anything else is not.
      if (st != 200 && st != 400) badActions++;
      // Pauses of changing length, so that the actions meet the runs at
      // different stages.
      std::this_thread::sleep_for(std::chrono::milliseconds(100 + 50 * (round % 4)));
    }
    round++;
  }
  done = true;
  for (auto& t : tasks) t.join();

  EXPECT_GT(states.load(), 0);
  EXPECT_EQ(badStates.load(), 0);
  EXPECT_EQ(badPictures.load(), 0);
  EXPECT_EQ(badActions.load(), 0);

  app->Stop();
  const app::State s = app->Snapshot();
  EXPECT_EQ(s.Mode, app::Mode::Idle);
  EXPECT_TRUE(waitUntil([] { return childrenNamed("ffmpeg").empty(); }, 10s)) << "an FFmpeg is left behind";
  EXPECT_TRUE(site_.waitForRequests("/api/encoder/status", 1, 1s));
}

}  // namespace
