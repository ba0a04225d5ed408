// devsite on its own: the site endpoints as the encoder meets them, and an
// SRT ingest that admits only the right stream id with the right passphrase.

#include <gtest/gtest.h>

#include "harness.h"
#include "support/wait.h"
#include "util/http_client.h"
#include "util/process.h"
#include "util/text.h"

namespace {

using namespace std::chrono_literals;
using e2e::Json;
using testing_support::TempDir;
using testing_support::waitUntil;

struct Call {
  long status = 0;
  Json json;
};

Call call(const std::string& method, const std::string& url, const std::string& token,
          const util::FormFields& form = {}) {
  static const util::HttpClient client(10s);
  std::vector<std::pair<std::string, std::string>> headers;
  if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
  if (method == "POST") headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  auto res = client.send({method, url, headers, util::formEncode(form)}, 1 << 16);
  if (!res) return {};
  return {res->status, e2e::Reply{res->status, res->body}.json()};
}

TEST(DevSite, PairsWithTheShownCodeOnlyAndServesThePairedToken) {
  TempDir dir;
  e2e::DevSite site(dir);
  ASSERT_EQ(site.failure(), "");
  const std::string pair = site.url() + "/api/encoder/pair";

  Call wrong =
      call("POST", pair, "", {{"code", site.code() == "000000" ? "000001" : "000000"}, {"name", "a"}});
  EXPECT_EQ(wrong.status, 403);
  EXPECT_NE(wrong.json.value("error", ""), "");

  Call ok = call("POST", pair, "", {{"code", site.code()}, {"name", "Studio Mac"}});
  ASSERT_EQ(ok.status, 200);
  const std::string token = ok.json.value("token", "");
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(ok.json.value("name", ""), "Studio Mac");
  // Each pairing uses up its code.
  EXPECT_NE(site.state().value("code", ""), site.code());
  EXPECT_EQ(call("POST", pair, "", {{"code", site.code()}, {"name", "b"}}).status, 403);

  Call cfg = call("GET", site.url() + "/api/encoder/config", token);
  ASSERT_EQ(cfg.status, 200);
  EXPECT_EQ(cfg.json.value("usable", false), true);
  EXPECT_TRUE(util::startsWith(cfg.json.value("srt", ""), "srt://127.0.0.1:")) << cfg.json.dump();
  EXPECT_TRUE(
      util::contains(cfg.json.value("srt", ""), "streamid=%23%21%3A%3Ar%3Dlive%2Fstudio-mac%2Cm%3Dpublish"))
      << cfg.json.dump();
  EXPECT_GE(cfg.json.value("passphrase", "").size(), 10u);
  EXPECT_TRUE(util::startsWith(cfg.json.value("rtmp_url", ""), "rtmp://127.0.0.1:"));
  EXPECT_NE(cfg.json.value("rtmp_key", ""), "");
  EXPECT_NE(cfg.json.value("watch", ""), "");

  Call status = call("POST", site.url() + "/api/encoder/status", token, {{"status", "Open, not sending"}});
  ASSERT_EQ(status.status, 200);
  EXPECT_EQ(status.json.dump(), R"({"live":false,"kbps":0,"viewers":0})");

  EXPECT_EQ(call("GET", site.url() + "/api/encoder/config", "other").status, 401);
  EXPECT_EQ(call("GET", site.url() + "/api/encoder/config", "").status, 401);
  ASSERT_EQ(site.post("/devsite/refuse", {{"on", "1"}}).status, 200);
  EXPECT_EQ(call("GET", site.url() + "/api/encoder/config", token).status, 401);
  EXPECT_EQ(call("POST", site.url() + "/api/encoder/status", token, {{"status", "x"}}).status, 401);
  ASSERT_EQ(site.post("/devsite/refuse", {{"on", "0"}}).status, 200);
  EXPECT_EQ(call("GET", site.url() + "/api/encoder/config", token).status, 200);
}

TEST(DevSite, FiveWrongCodesInARowReplaceTheCode) {
  TempDir dir;
  e2e::DevSite site(dir);
  ASSERT_EQ(site.failure(), "");
  const std::string wrong = site.code() == "000000" ? "000001" : "000000";
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(call("POST", site.url() + "/api/encoder/pair", "", {{"code", wrong}}).status, 403);
  }
  EXPECT_EQ(call("POST", site.url() + "/api/encoder/pair", "", {{"code", site.code()}}).status, 403);
}

TEST(DevSite, SrtIngestAdmitsOnlyAPublishingStreamIdOfAnEncoderWithItsPassphrase) {
  TempDir dir;
  e2e::DevSite site(dir);
  ASSERT_EQ(site.failure(), "");
  Call ok = call("POST", site.url() + "/api/encoder/pair", "", {{"code", site.code()}, {"name", "cam"}});
  ASSERT_EQ(ok.status, 200);
  Call cfg = call("GET", site.url() + "/api/encoder/config", ok.json.value("token", ""));
  const std::string srt = cfg.json.value("srt", "");
  const std::string base = srt.substr(0, srt.find('?'));
  const std::string pass = cfg.json.value("passphrase", "");

  const struct {
    const char* what;
    std::string streamid;  // as it stands in the address
    std::string passphrase;
    const char* recorded;  // stream name of the recording, or nullptr when refused
  } cases[] = {
      {"main, escaped", "%23%21%3A%3Ar%3Dlive%2Fcam%2Cm%3Dpublish", pass, "cam"},
      {"extra, fields reversed", "%23%21%3A%3Am%3Dpublish%2Cr%3Dlive%2Fcam_360p", pass, "cam_360p"},
      {"wrong passphrase", "%23%21%3A%3Ar%3Dlive%2Fcam%2Cm%3Dpublish", "not-the-passphrase", nullptr},
      {"no passphrase", "%23%21%3A%3Ar%3Dlive%2Fcam%2Cm%3Dpublish", "", nullptr},
      {"unknown stream", "%23%21%3A%3Ar%3Dlive%2Fother%2Cm%3Dpublish", pass, nullptr},
      {"not publishing", "%23%21%3A%3Ar%3Dlive%2Fcam%2Cm%3Drequest", pass, nullptr},
      {"suffix that is no rendition", "%23%21%3A%3Ar%3Dlive%2Fcam_x%2Cm%3Dpublish", pass, nullptr},
  };
  size_t recordings = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string target = base + "?streamid=" + c.streamid + "&mode=caller&connect_timeout=4000";
    if (!c.passphrase.empty()) target += "&passphrase=" + util::queryEscape(c.passphrase) + "&pbkeylen=16";
    util::RunOptions opts;
    opts.timeout = 30s;
    auto run = util::runCollect(
        "/usr/bin/ffmpeg",
        {"-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30",
         "-t", "1", "-c:v", "libx264", "-f", "mpegts", target},
        opts);
    ASSERT_TRUE(run) << run.error().text;
    EXPECT_EQ(run->exitCode == 0, c.recorded != nullptr) << run->output;
    if (c.recorded == nullptr) {
      EXPECT_EQ(site.state()["recordings"].size(), recordings);
      continue;
    }
    recordings++;
    std::vector<Json> closed;
    waitUntil(
        [&] {
          closed = site.closedRecordings();
          return closed.size() >= recordings;
        },
        5s, 100ms);
    ASSERT_EQ(closed.size(), recordings) << site.console();
    EXPECT_EQ(closed.back().value("stream", ""), c.recorded);
    const e2e::Probe p = e2e::probe(closed.back().value("path", ""));
    EXPECT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.video, "h264");
  }
}

}  // namespace
