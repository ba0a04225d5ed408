// The real encoder with a stored pairing: the heartbeat loop and the start-up
// configuration fetch, seen from the site stand-in and the state route.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "support/encoder_process.h"
#include "support/fake_site.h"
#include "support/temp_dir.h"
#include "util/http_client.h"
#include "util/json.h"
#include "util/url.h"

namespace {

using namespace std::chrono_literals;
using testing_support::EncoderProcess;
using testing_support::FakeSite;
using testing_support::TempDir;

constexpr const char* kConfig = "/api/encoder/config";
constexpr const char* kStatus = "/api/encoder/status";

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

TEST(EncoderWithPairingTasks, ReportsAtOnceThenEveryFourSecondsAndFetchesTheWatchAddress) {
  TempDir dir;
  FakeSite site;
  site.answer(kConfig, {200, R"({"name":"Studio","usable":false,"watch":"https://watch.example/studio"})"});
  site.answer(kStatus, {200, R"({"live":false,"kbps":0,"viewers":2})"});
  dir.write("config.json", "{\n \"server\": \"" + site.url() + "\",\n \"token\": \"proc-token\"\n}", 0600);

  EncoderProcess enc({"-no-browser", "-config-dir", dir.path(), "-port", "0"});
  ASSERT_TRUE(enc.started());
  auto running = testing_support::waitForFile(dir.file("running"), 20s);
  ASSERT_TRUE(running) << enc.console();
  const auto up = std::chrono::steady_clock::now();

  ASSERT_TRUE(site.waitForRequests(kStatus, 3, 25s)) << enc.console();
  auto reports = site.requests(kStatus);
  // The first report follows the start at once; then one every 4 s plus the
  // time a report takes.
  EXPECT_LT(seconds(reports[0].at - up), 3.0);
  for (size_t i = 1; i < 3; i++) {
    const double gap = seconds(reports[i].at - reports[i - 1].at);
    std::printf("status report %zu came %.2f s after the one before\n", i + 1, gap);
    EXPECT_GE(gap, 3.9);
    EXPECT_LT(gap, 8.0);
  }
  for (const auto& r : reports) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(util::formValue(util::parseForm(r.body), "status").value_or(""), "Open, not sending");
    EXPECT_EQ(r.header("Authorization"), "Bearer proc-token");
  }

  ASSERT_GE(site.requests(kConfig).size(), 1u);
  EXPECT_EQ(site.requests(kConfig)[0].header("Authorization"), "Bearer proc-token");

  // The state as the page sees it: the page token is the "k" of the address
  // in the running file.
  const std::string address = *running;
  const auto k = address.find("?k=");
  ASSERT_NE(k, std::string::npos) << address;
  const std::string base = address.substr(0, address.find('/', std::string("http://").size()));
  util::HttpClient client(5s);
  auto res = client.send({"GET", base + "/api/state", {{"X-Token", address.substr(k + 3)}}, {}}, 1 << 20);
  ASSERT_TRUE(res) << res.error().text;
  ASSERT_EQ(res->status, 200) << res->body;
  auto state = util::parseFirstJson(res->body);
  ASSERT_TRUE(state) << res->body;
  EXPECT_EQ((*state)["watch"], "https://watch.example/studio");
  EXPECT_EQ((*state)["name"], "Studio");
  EXPECT_EQ((*state)["paired"], true);
  EXPECT_EQ((*state)["viewers"], 2);

  enc.signal(SIGINT);
  auto status = enc.waitExit(15s);
  ASSERT_TRUE(status) << enc.console();
  EXPECT_EQ(*status, 0);
  // The token never reaches the log.
  EXPECT_EQ(enc.console().find("proc-token"), std::string::npos) << enc.console();
}

}  // namespace
