#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "media/device_list.h"
#include "support/fake_site.h"
#include "support/local_server.h"
#include "support/state_print.h"
#include "support/temp_dir.h"
#include "util/fs.h"
#include "util/http_client.h"
#include "util/url.h"

namespace web::testing {
namespace {

using namespace std::chrono_literals;
using testing_support::FakeSite;
using testing_support::TempDir;

// The encoder's own routes over a real socket, with an App as start-up
// leaves it on a computer without cameras: Debian's FFmpeg (which sends SRT),
// the fixed test devices, a temporary settings folder. (Built by hand, so as
// not to ask FFmpeg about SRT and devices for every test.)
class ActionRoutesTasks : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_shared<app::App>();
    app_->dir = dir_.path();
    app_->ffmpeg = "/usr/bin/ffmpeg";
    app_->srt = true;
    app_->backupDir = dir_.file("backups");
    app_->uiToken = app::randToken();
    app_->hc = std::make_unique<util::HttpClient>(10s);
    {
      util::MutexLock l(app_->mu);
      app_->devices = std::make_shared<const app::Devices>(media::listDevices("", util::kBuiltPlatform));
    }
    server_ = std::make_unique<LocalServer>(app_);
    ASSERT_NO_FATAL_FAILURE(server_->start());
  }
  void TearDown() override {
    if (app_) app_->Stop();
  }

  // Posts `body` as a form to `target`; the answer and its JSON (null when
  // the body is not JSON).
  std::pair<RawAnswer, nlohmann::json> post(const std::string& target, const std::string& body = "") {
    auto a = rawRequest(
        server_->port(),
        request("POST", target, {"Host: " + server_->hostPort(), "X-Token: " + app_->uiToken}, body));
    EXPECT_TRUE(a) << "no answer to " << target;
    if (!a) return {};
    return {*a, nlohmann::json::parse(a->body, nullptr, false)};
  }

  nlohmann::json savedSettings() const {
    auto text = util::readFile(dir_.file("config.json"));
    return nlohmann::json::parse(text.value_or(""), nullptr, false);
  }

  TempDir dir_;
  std::shared_ptr<app::App> app_;
  std::unique_ptr<LocalServer> server_;
};

TEST_F(ActionRoutesTasks, StartWithoutABodyIsAnUnknownMode) {
  auto [res, json] = post("/api/start");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.header("Content-Type"), "application/json");
  EXPECT_EQ(res.body, "{\"error\":\"Unknown mode.\"}\n");
}

// The mode field is read as written; a text that names no mode that runs
// is refused before anything else is looked at, and nothing changes.
TEST_F(ActionRoutesTasks, StartTakesOnlyLiveOrPreview) {
  for (const char* mode : {"record", "Live", "PREVIEW", "preview ", "idle"}) {
    SCOPED_TRACE(mode);
    auto [res, json] =
        post("/api/start", "mode=" + util::queryEscape(mode) + "&cam=nope&mic=nope&quality=high&backup=1");
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, "{\"error\":\"Unknown mode.\"}\n");
  }
  const app::State s = app_->Snapshot();
  EXPECT_EQ(s.Mode, app::Mode::Idle);
  EXPECT_EQ(s.Quality, "standard");
  EXPECT_EQ(s.Cam, "");
  EXPECT_FALSE(util::readFile(dir_.file("config.json")));
}

// A choice is on only when given as "1". "adapt" when not given at all
// keeps the stored setting (on at first), so that a page or script that does
// not know it never turns it off; the rows run in order on one encoder.
TEST_F(ActionRoutesTasks, StartTakesTheChoicesOnlyWhenOne) {
  const struct {
    std::string backup, extra;
    std::optional<std::string> adapt;  // nullopt: not sent
    bool wantBackup, wantExtra, wantAdapt;
  } cases[] = {
      {"true", "1", std::nullopt, false, true, true},
      {"1", "0", "0", true, false, false},
      {"on", "", std::nullopt, false, false, false},
      {"1", "1", "1", true, true, true},
      {"0", "0", "on", false, false, false},
      {"0", "0", "1", false, false, true},
      {"0", "0", "", false, false, false},
  };
  for (const auto& c : cases) {
    const std::string adapt = c.adapt ? "&adapt=" + *c.adapt : "";
    SCOPED_TRACE("backup=" + c.backup + " extra=" + c.extra + (c.adapt ? adapt : " without adapt"));
    auto [res, json] = post("/api/start", "mode=preview&cam=test&mic=test&quality=low&backup=" + c.backup +
                                              "&extra=" + c.extra + adapt);
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(json["mode"], "preview");
    EXPECT_EQ(json["backup"], c.wantBackup);
    EXPECT_EQ(json["extra"], c.wantExtra);
    EXPECT_EQ(json["adapt"], c.wantAdapt);
    EXPECT_EQ(json["quality"], "low");
    auto saved = savedSettings();
    EXPECT_EQ(saved["backup"], c.wantBackup);
    EXPECT_EQ(saved["extra"], c.wantExtra);
    EXPECT_EQ(saved["adapt"], c.wantAdapt);
  }
}

TEST_F(ActionRoutesTasks, LiveStartAnswersTheNewRun) {
  FakeSite site;
  site.answer("/api/encoder/config", {200, R"({"usable":false,"message":"The stream is not set up"})"});
  {
    util::MutexLock l(app_->mu);
    app_->cfg.Server = site.url();
    app_->cfg.Token = "tok-1";
  }
  auto [res, json] = post("/api/start", "mode=live&cam=test&mic=test&quality=high&backup=0&extra=0");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(json["mode"], "live");
  EXPECT_TRUE(json["phase"] == "starting" || json["phase"] == "reconnecting") << json["phase"];
  EXPECT_EQ(json["quality"], "high");
}

TEST_F(ActionRoutesTasks, PreviewStartAnswersTheNewRun) {
  auto [res, json] = post("/api/start", "mode=preview&cam=test&mic=&quality=standard&backup=0&extra=0");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(json["mode"], "preview");
  // "starting" unless the run has already moved on.
  EXPECT_TRUE(json["phase"] == "starting" || json["phase"] == "running") << json["phase"];
  EXPECT_EQ(json["message"], "");

  auto [stopped, after] = post("/api/stop");
  EXPECT_EQ(stopped.status, 200);
  EXPECT_EQ(after["mode"], "idle");
  EXPECT_EQ(after["phase"], "");
  EXPECT_EQ(after["has_frame"], false);
}

TEST_F(ActionRoutesTasks, StopWithoutARunAnswersIdle) {
  auto [res, json] = post("/api/stop");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header("Cache-Control"), "no-store");
  EXPECT_EQ(json["mode"], "idle");
  EXPECT_EQ(json["level"], -90);
}

TEST_F(ActionRoutesTasks, RescanAnswersTheState) {
  auto [res, json] = post("/api/rescan");
  EXPECT_EQ(res.status, 200);
  ASSERT_TRUE(json["devices"]["video"].is_array());
  EXPECT_EQ(json["devices"]["video"].back()["id"], "test");
  EXPECT_EQ(json["devices"]["audio"].back()["id"], "");
}

// Fields come from the form body first, then from the query; of a field given
// twice the first counts. Start's first two checks show which mode was read:
// this App has no FFmpeg, so a valid mode fails on that instead.
TEST(ActionForms, BodyFirstThenQueryFirstValueCounts) {
  auto a = std::make_shared<app::App>();
  a->uiToken = app::randToken();
  LocalServer server(a);
  ASSERT_NO_FATAL_FAILURE(server.start());
  const std::string unknown = R"({"error":"Unknown mode."})";
  const std::string noFFmpeg =
      R"({"error":"Ffmpeg was not found. Put ffmpeg next to this program and start it again."})";
  const struct {
    std::string query;
    std::string body;
    std::string contentType;  // "" for a form
    std::string want;
  } cases[] = {
      {"", "mode=preview", "", noFFmpeg},
      {"?mode=bogus", "mode=preview", "", noFFmpeg},
      {"?mode=preview", "mode=bogus", "", unknown},
      {"?mode=preview", "cam=test", "", noFFmpeg},
      {"?mode=preview", "mode=", "", unknown},
      {"", "mode=preview&mode=bogus", "", noFFmpeg},
      {"", "mode=bogus&mode=preview", "", unknown},
      {"?mode=live&mode=bogus", "", "", noFFmpeg},
      {"", "mode=%70review", "", noFFmpeg},
      {"", "mode=%zzpreview", "", unknown},
      {"", "mode=Preview", "", unknown},
      {"", "mode=preview", "Content-Type: application/x-www-form-urlencoded; charset=UTF-8", noFFmpeg},
      {"", "mode=preview", "Content-Type: text/plain", unknown},
      {"?mode=preview", "mode=bogus", "Content-Type: text/plain", noFFmpeg},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query + " | " + c.body + " | " + c.contentType);
    std::vector<std::string> headers = {"Host: " + server.hostPort(), "X-Token: " + a->uiToken};
    std::string text;
    if (c.contentType.empty()) {
      text = request("POST", "/api/start" + c.query, headers, c.body);
    } else {
      text = "POST /api/start" + c.query + " HTTP/1.1\r\n" + util::join(headers, "\r\n") + "\r\n" +
             c.contentType + "\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body;
    }
    auto res = rawRequest(server.port(), text);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(res->body, c.want + "\n");
  }
}

// A stand-in site for pairing: a code, a name and the stream configuration.
void pairingSite(FakeSite& site, std::chrono::milliseconds delay = 0ms) {
  site.handle("/api/encoder/pair", [delay](const FakeSite::Request& r) {
    const auto code = util::formValue(util::parseForm(r.body), "code").value_or("");
    if (code != "123456")
      return FakeSite::Answer{403, R"({"error":"that code is not valid"})", "application/json", delay};
    return FakeSite::Answer{200, R"({"token":"tok-1","name":"Studio"})", "application/json", delay};
  });
  site.answer("/api/encoder/config", {200, R"({"name":"Studio B","usable":false,"message":"Not live yet",)"
                                           R"("watch":"https://stream.example.com/watch/7"})"});
}

TEST_F(ActionRoutesTasks, PairAnswersTheStateWithTheSitesWatchAddressAndName) {
  FakeSite site;
  pairingSite(site);
  auto [res, json] = post("/api/pair", "server=" + util::queryEscape(site.url()) + "&code=+123456+");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(json["paired"], true);
  EXPECT_EQ(json["server"], site.url());
  EXPECT_EQ(json["watch"], "https://stream.example.com/watch/7");
  EXPECT_EQ(json["name"], "Studio B");
  EXPECT_EQ(site.requests("/api/encoder/config").size(), 1u);
}

TEST_F(ActionRoutesTasks, PairFailureAnswersItsSentenceAndKeepsTheSettings) {
  FakeSite site;
  pairingSite(site);
  // The server field from the query, the code from the body.
  auto [res, json] =
      post("/api/pair?server=" + util::queryEscape(site.url()) + "&code=123456", "code=000000");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, "{\"error\":\"That code is not valid.\"}\n");
  EXPECT_TRUE(site.requests("/api/encoder/config").empty());
  EXPECT_FALSE(app_->Snapshot().Paired);
}

TEST_F(ActionRoutesTasks, UnpairAnswersUnpaired) {
  {
    util::MutexLock l(app_->mu);
    app_->cfg.Server = "https://stream.example.com";
    app_->cfg.Token = "tok-1";
    app_->cfg.Name = "Studio";
  }
  auto [res, json] = post("/api/unpair");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(json["paired"], false);
  EXPECT_EQ(json["server"], "");
  EXPECT_EQ(json["name"], "");
  EXPECT_EQ(savedSettings()["token"], "");
}

// Pairings waiting on a slow site hold their requests while the page's state
// polls go on answering.
TEST_F(ActionRoutesTasks, StateAnswersWhilePairingsWaitForASlowSite) {
  FakeSite site;
  pairingSite(site, 1500ms);
  const int kPairs = 6;
  std::vector<std::future<std::pair<RawAnswer, nlohmann::json>>> pairs;
  for (int i = 0; i < kPairs; i++) {
    pairs.push_back(std::async(std::launch::async, [&] {
      return post("/api/pair", "server=" + util::queryEscape(site.url()) + "&code=123456");
    }));
  }
  ASSERT_TRUE(site.waitForRequests("/api/encoder/pair", kPairs, 5s));
  for (int i = 0; i < 10; i++) {
    auto state = rawRequest(
        server_->port(),
        request("GET", "/api/state", {"Host: " + server_->hostPort(), "X-Token: " + app_->uiToken}));
    ASSERT_TRUE(state);
    EXPECT_EQ(state->status, 200);
  }
  // The state answers came while every pairing was still waiting.
  for (auto& p : pairs) EXPECT_NE(p.wait_for(0s), std::future_status::ready);
  for (auto& p : pairs) {
    auto [res, json] = p.get();
    EXPECT_EQ(res.status, 200) << res.body;
  }
}

}  // namespace
}  // namespace web::testing
