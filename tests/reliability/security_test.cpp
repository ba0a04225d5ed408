// Security of the encoder as a whole: what another web page on this computer
// can make it do, what a hostile site answer can make FFmpeg do, and where
// the stream secrets can end up after failing live runs.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "engine/control.h"
#include "site/api.h"
#include "support/engine_fixture.h"
#include "support/fake_site.h"
#include "support/local_server.h"
#include "util/fs.h"
#include "util/url.h"

namespace {

using namespace std::chrono_literals;
using engine_test::EngineFixture;
using engine_test::pairWith;
using testing_support::FakeSite;
using testing_support::waitUntil;
using web::testing::LocalServer;
using web::testing::rawRequest;
using web::testing::request;

// Requests that another page in the browser could make (a DNS-rebinding
// page reaches the port under its own name; a cross-site form post carries no
// page token) are refused with 403 and change nothing: no run, no pairing
// request to the site, no saved settings.
TEST(Guard, ForeignPagesAreRefusedAndNothingIsDone) {
  EngineFixture fx;
  FakeSite site;
  site.answer("/api/encoder/pair", {200, R"({"token":"stolen","name":"Evil"})"});
  LocalServer server(fx.app);
  ASSERT_NO_FATAL_FAILURE(server.start());
  const std::string p = std::to_string(server.port());
  const std::string t = fx.app->uiToken;
  std::string upper = t;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string pairBody = "server=" + util::queryEscape(site.url()) + "&code=123456";
  const struct {
    std::string host;
    std::string token;  // "" for none
  } cases[] = {
      {"attacker.example:" + p, t},
      {"127.0.0.1.attacker.example:" + p, t},
      {"localhost.attacker.example:" + p, t},
      {"attacker.example", t},
      {"127.0.0.1:" + p, ""},                 // a cross-site form post
      {"127.0.0.1:" + p, upper},              // the token in the wrong case
      {"127.0.0.1:" + p, t.substr(0, 31)},    // one character short
      {"127.0.0.1:" + p, t + "a"},            // one character long
      {"127.0.0.1:" + p, t.substr(1) + "0"},  // same length, shifted
  };
  for (const auto& c : cases) {
    for (const auto& [target, body] : std::vector<std::pair<std::string, std::string>>{
             {"/api/start", "mode=preview&cam=test&mic=test&quality=standard"},
             {"/api/pair", pairBody},
             {"/api/unpair", ""},
             {"/api/rescan", ""}}) {
      SCOPED_TRACE(c.host + " token=" + c.token + " " + target);
      std::vector<std::string> headers = {"Host: " + c.host, "Origin: http://attacker.example"};
      if (!c.token.empty()) headers.push_back("X-Token: " + c.token);
      auto a = rawRequest(server.port(), request("POST", target, headers, body));
      ASSERT_TRUE(a);
      EXPECT_EQ(a->status, 403);
      // The same request with the token in the address instead.
      if (!c.token.empty()) {
        auto q =
            rawRequest(server.port(), request("POST", target + "?k=" + c.token, {"Host: " + c.host}, body));
        ASSERT_TRUE(q);
        EXPECT_EQ(q->status, 403);
      }
    }
  }
  const app::State s = fx.state();
  EXPECT_EQ(s.Mode, app::Mode::Idle);
  EXPECT_FALSE(s.Paired);
  EXPECT_TRUE(site.requests().empty());
  EXPECT_FALSE(util::readFile(fx.dir.file("config.json")).has_value());
}

TEST(Guard, TokenIsSixteenRandomBytes) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; i++) {
    const std::string t = app::randToken();
    ASSERT_EQ(t.size(), 32u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
    EXPECT_TRUE(seen.insert(t).second) << t;
  }
}

// Stream addresses from a hostile or broken site that would make FFmpeg
// read or write local files or run other outputs are refused before FFmpeg
// starts, and nothing is written outside the backup folder.
TEST(HostileSite, AddressesThatAreNotStreamsNeverReachFFmpeg) {
  const std::string evil = "/tmp/brenvola-evil-" + std::to_string(::getpid());
  const std::string cases[] = {
      R"({"usable":true,"srt":"file:)" + evil + R"("})",
      R"({"usable":true,"srt":"pipe:1"})",
      R"({"usable":true,"srt":"srt://127.0.0.1:9|)" + evil + R"("})",
      R"({"usable":true,"srt":"srt://127.0.0.1:9\n-f mpegts )" + evil + R"("})",
      R"({"usable":true,"srt":"srt://127.0.0.1:9\u0000x"})",
      R"({"usable":true,"srt":"","rtmp_url":"file:)" + evil + R"(","rtmp_key":"k"})",
      R"({"usable":true,"srt":"","rtmp_url":"rtmp://127.0.0.1/live","rtmp_key":"k|)" + evil + R"("})",
      R"({"usable":true,"srt":"","rtmp_url":"rtmp://127.0.0.1/live","rtmp_key":"k\r\nx"})",
      R"({"usable":true,"srt":"SRT://127.0.0.1:9?streamid=a\tb"})",
  };
  for (const auto& answer : cases) {
    SCOPED_TRACE(answer);
    EngineFixture fx;
    fx.fakeFFmpeg("exit 1");
    FakeSite site;
    site.answer("/api/encoder/config", {200, answer});
    pairWith(fx, site);
    ASSERT_FALSE(engine::Start(*fx.app, app::Mode::Live, "test", "test", "standard", true, false, false));
    ASSERT_TRUE(site.waitForRequests("/api/encoder/config", 1, 5s));
    EXPECT_TRUE(waitUntil([&] { return fx.state().Message == engine::kBadAddress; }, 5s))
        << fx.state().Message;
    fx.app->Stop();
    EXPECT_TRUE(fx.calls().empty());
    EXPECT_FALSE(std::filesystem::exists(evil));
  }
}

// After live runs that fail in every way, with an RTMP key and an SRT
// passphrase set, neither secret is in the log, in any State, or in the
// status texts sent to the site.
TEST(Secrets, NeverInTheLogTheStateOrTheStatusAfterFailingRuns) {
  const std::string key = "sk_live_5bd2e8a1";
  const std::string passphrase = "p4ss/phrase+&=x";
  const std::string escaped = util::queryEscape(passphrase);
  // Each fake FFmpeg prints its whole command line in an error line, then
  // fails its own way.
  const std::string failures[] = {
      "echo \"Error opening output $*\" >&2; exit 1",
      "echo 'frame=10' >&2; echo \"[srt @ 0x1] Connection to $* failed: Connection refused\" >&2; exit 1",
      "echo \"[tee @ 0x1] Slave muxer #0 failed: $*\" >&2; sleep 1; exit 1",
      "echo \"could not write $*\" >&2; kill -SEGV $$",
  };
  for (bool viaRTMP : {false, true}) {
    for (const auto& failure : failures) {
      SCOPED_TRACE(failure);
      EngineFixture fx;
      fx.fakeFFmpeg(failure);
      FakeSite site;
      site.answer("/api/encoder/config",
                  {200, std::string(R"({"usable":true,"srt":")") +
                            (viaRTMP ? "" : "srt://127.0.0.1:9?streamid=publish:" + key) +
                            R"(","rtmp_url":"rtmp://127.0.0.1:9/live","rtmp_key":")" + key +
                            R"(","passphrase":")" + passphrase + R"("})"});
      site.answer("/api/encoder/status", {200, R"({"live":false})"});
      pairWith(fx, site);
      ASSERT_FALSE(engine::Start(*fx.app, app::Mode::Live, "test", "test", "standard", true, true, false));
      std::vector<std::string> seen;
      ASSERT_TRUE(waitUntil(
          [&] {
            const app::State s = fx.state();
            seen.push_back(app::stateJson(s));
            site::heartbeat(*fx.app);
            return !fx.calls().empty() && !s.Message.empty();
          },
          10s));
      // The State as it stands over a second of retries.
      for (int i = 0; i < 10; i++) {
        seen.push_back(app::stateJson(fx.state()));
        std::this_thread::sleep_for(100ms);
      }
      site::heartbeat(*fx.app);
      fx.app->Stop();
      seen.push_back(app::stateJson(fx.state()));
      for (const auto& r : site.requests("/api/encoder/status")) seen.push_back(r.body);
      seen.push_back(fx.log());
      for (const auto& text : seen) {
        EXPECT_EQ(text.find(key), std::string::npos) << text;
        EXPECT_EQ(text.find(passphrase), std::string::npos) << text;
        EXPECT_EQ(text.find(escaped), std::string::npos) << text;
      }
      EXPECT_FALSE(site.requests("/api/encoder/status").empty());
    }
  }
}

}  // namespace
