// The site API client, the configuration fetch and the heartbeat against the
// site stand-in.

#include "site/api.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "app/app.h"
#include "site/pair.h"
#include "site/site_app.h"
#include "support/fake_site.h"
#include "support/state_print.h"
#include "support/temp_dir.h"
#include "util/fs.h"
#include "util/url.h"

namespace {

using namespace std::chrono_literals;
using testing_support::FakeSite;
using testing_support::TempDir;

constexpr const char* kConfig = "/api/encoder/config";
constexpr const char* kStatus = "/api/encoder/status";
// Compared as a whole sentence by the tests below, so new wording in the client has to be copied
// here. One test only checks that an error differs from it, and an outdated copy would let that
// test pass without proving anything.
constexpr const char* kUnreachable = "the server cannot be reached. Check the internet connection";

// Tests compare the complete list, so an additional header on a request fails them just as a
// missing one does.
std::vector<std::string> headerNames(const FakeSite::Request& r) {
  std::vector<std::string> names;
  for (const auto& h : r.headers) names.push_back(h.first);
  return names;
}

class SiteApiTasks : public ::testing::Test {
 protected:
  // The live figures and what the site last said, read under the lock.
  struct Seen {
    // seen() fills this struct by position. The three strings stand side by side, so swapping two
    // of them here without changing seen() would still compile and mix up the values.
    std::string watch, name, token;
    double kbps;
    std::int64_t viewers;
    bool serverLive;
  };
  // Takes a->mu itself, so call it only when the test does not hold that lock. Each call is a new
  // snapshot: two calls in a row may straddle a change made by another thread.
  Seen seen() {
    util::MutexLock l(a->mu);
    return {a->watch, a->cfg.Name, a->cfg.Token, a->kbps, a->viewers, a->serverLive};
  }
  // Figures left out are reset to 0, which wipes what an earlier case left behind. Viewers, the
  // live flag and the counters for quiet answers stay as they are.
  void setRun(app::Mode mode, app::Phase phase, double kbps = 0, double fps = 0) {
    util::MutexLock l(a->mu);
    a->mode = mode;
    a->phase = phase;
    a->kbps = kbps;
    a->fps = fps;
  }
  // Tells only that a save has happened at some time in this directory, not what was saved. It is
  // useful in tests that expect no save at all, because makeApp leaves no config.json behind.
  bool saved() const { return util::readFile(dir.file("config.json")).has_value(); }

  TempDir dir;
  FakeSite site;
  std::shared_ptr<app::App> a = site_test::makeApp(dir.path(), site.url(), "tok-123");
};

// Good answers are set for both paths, so a request sent by mistake would succeed and be recorded.
// The empty request list at the end therefore covers the fetch and the heartbeat alike.
TEST_F(SiteApiTasks, NoTokenSendsNothing) {
  {
    util::MutexLock l(a->mu);
    a->cfg.Token = "";
  }
  site.answer(kConfig, {200, R"({"watch":"https://w/1"})"});
  site.answer(kStatus, {200, "{}"});
  auto fetched = site::fetchConfig(*a);
  ASSERT_FALSE(fetched);
  EXPECT_TRUE(fetched.error().sameAs(site::errNotPaired()));
  site::heartbeat(*a);
  EXPECT_TRUE(site.requests().empty());
}

// The stored name differs from the one in the answer, which is what makes the fetch write
// config.json. The file is decoded again to show that the new name was saved together with the
// unchanged token.
TEST_F(SiteApiTasks, FetchSendsTheBearerAndStoresWatchAndName) {
  {
    util::MutexLock l(a->mu);
    a->cfg.Name = "Old name";
  }
  site.answer(kConfig, {200, R"({"name":"Studio B","usable":true,"srt":"srt://s:1","watch":"https://w/1"})"});
  auto sc = site::fetchConfig(*a);
  ASSERT_TRUE(sc) << sc.error().text;
  EXPECT_TRUE(sc->Usable);
  EXPECT_EQ(sc->SRT, "srt://s:1");

  auto got = site.requests(kConfig);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].body, "");
  EXPECT_EQ(headerNames(got[0]), (std::vector<std::string>{"Authorization", "Host"}));
  EXPECT_EQ(got[0].header("Authorization"), "Bearer tok-123");

  EXPECT_EQ(seen().watch, "https://w/1");
  EXPECT_EQ(seen().name, "Studio B");
  app::Config onDisk;
  app::decodeConfig(util::readFile(dir.file("config.json")).value_or(""), onDisk);
  EXPECT_EQ(onDisk.Name, "Studio B");
  EXPECT_EQ(onDisk.Token, "tok-123");
}

TEST_F(SiteApiTasks, FetchWithTheSameOrNoNameSavesNothingAndClearsAMissingWatch) {
  {
    util::MutexLock l(a->mu);
    a->cfg.Name = "Studio";
    a->watch = "https://w/old";
  }
  for (const char* body : {R"({"name":"Studio","watch":"https://w/2"})", R"({"name":""})", "{}"}) {
    SCOPED_TRACE(body);
    site.answer(kConfig, {200, body});
    auto sc = site::fetchConfig(*a);
    ASSERT_TRUE(sc) << sc.error().text;
    EXPECT_EQ(seen().watch, sc->Watch);
    EXPECT_EQ(seen().name, "Studio");
    EXPECT_FALSE(saved());
  }
  EXPECT_EQ(seen().watch, "");
}

// Several bodies hold a new name and watch address, so storing them too early would show. With 503
// the status alone must rule the body out. In the wrong-type case both values are valid and
// precede the bad one, so nothing may be stored before the whole answer has been decoded.
TEST_F(SiteApiTasks, FailedFetchChangesNothing) {
  {
    util::MutexLock l(a->mu);
    a->cfg.Name = "Keep";
    a->watch = "https://w/keep";
  }
  // A JSON value that starts at once but ends only after 64 KiB.
  const std::string longValue = R"({"name":"New","watch":")" + std::string(70 * 1024, 'a') + R"("})";
  // The long value has 70 * 1024 = 71680 letters, but reading stops at 65536 bytes. The closing
  // quote and brace are lost, hence the complaint about the end of the input.
  struct {
    const char* what;
    int status;
    std::string body;
    std::string want;  // "" for the not-paired error
  } cases[] = {
      {"refused token", 401, R"({"error":"unknown token"})", ""},
      {"site trouble", 503, R"({"name":"New","watch":"https://w/new"})",
       "the server answered with an error (503)"},
      {"not found", 404, "", "the server answered with an error (404)"},
      {"not JSON", 200, "<html>maintenance</html>", "the answer is not valid JSON"},
      {"value cut at 64 KiB", 200, longValue, "unexpected end of JSON input"},
      {"wrong type", 200, R"({"name":"New","watch":"https://w/new","usable":"yes"})",
       "the answer holds a value of the wrong type for \"usable\" (want true or false)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    site.answer(kConfig, {c.status, c.body});
    auto fetched = site::fetchConfig(*a);
    ASSERT_FALSE(fetched);
    const util::Error& err = fetched.error();
    if (c.want.empty()) {
      EXPECT_TRUE(err.sameAs(site::errNotPaired())) << err.text;
    } else {
      EXPECT_FALSE(err.sameAs(site::errNotPaired()));
      EXPECT_EQ(err.text, c.want);
    }
    EXPECT_EQ(seen().watch, "https://w/keep");
    EXPECT_EQ(seen().name, "Keep");
    EXPECT_EQ(seen().token, "tok-123");  // a refused token is not forgotten
    EXPECT_FALSE(saved());
  }
}

// An answer asked for under one pairing that lands after a disconnect or a
// new pairing is handed back to its caller but stored nowhere: neither the old
// site's name (in memory or in config.json) nor its watch address.
TEST_F(SiteApiTasks, AnAnswerForAnEarlierPairingIsDropped) {
  FakeSite other;
  other.answer("/api/encoder/pair", {200, R"({"token":"tok-other","name":"Other site"})"});
  site.answer("/api/encoder/pair", {200, R"({"token":"tok-456","name":"Paired again"})"});
  const struct {
    const char* what;
    // Changes the pairing while the fetch is waiting. The returned status holds an error if there
    // was one, so an empty status means success.
    std::function<util::Status(app::App&)> meanwhile;
    std::string name, token;
  } cases[] = {
      {"disconnected", [](app::App& app) { return site::Unpair(app); }, "", ""},
      {"paired with another site", [&](app::App& app) { return site::Pair(app, other.url(), "123456"); },
       "Other site", "tok-other"},
      {"paired again with the same site",
       [&](app::App& app) { return site::Pair(app, site.url(), "654321"); }, "Paired again", "tok-456"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The round before changed the token, and in one case the server too, so each round starts
    // with a new app paired with the first site.
    a = site_test::makeApp(dir.path(), site.url(), "tok-123");
    {
      util::MutexLock l(a->mu);
      a->cfg.Name = "Before";
    }
    // Without this the wait below could be met by the fetch of an earlier round, and the pairing
    // might change before this round's request had gone out under the old token.
    site.clearRequests();
    // The delay of 1.5 seconds is the window in which the pairing changes: the request has
    // arrived, but its answer has not yet been sent.
    site.answer(kConfig, {200, R"({"name":"Old site","watch":"https://w/old"})", "application/json", 1500ms});
    // launch::async is needed because a deferred call would not start before get(), and the wait
    // for the request would run out. The lambda holds its own shared pointer to the app.
    auto fetch = std::async(std::launch::async, [app = a] { return site::fetchConfig(*app); });
    ASSERT_TRUE(site.waitForRequests(kConfig, 1, 10s));
    const util::Status changed = c.meanwhile(*a);
    ASSERT_FALSE(changed) << changed->text;
    auto sc = fetch.get();
    ASSERT_TRUE(sc) << sc.error().text;
    EXPECT_EQ(sc->Name, "Old site");

    EXPECT_EQ(seen().name, c.name);
    EXPECT_EQ(seen().token, c.token);
    EXPECT_EQ(seen().watch, "");
    app::Config onDisk;
    app::decodeConfig(util::readFile(dir.file("config.json")).value_or(""), onDisk);
    EXPECT_EQ(onDisk.Name, c.name);
    EXPECT_EQ(onDisk.Token, c.token);
  }
}

// The fetch with a token shows that the answer is usable, so the failure that follows comes from
// the empty token alone. Both settings of makeApp's last argument must behave alike.
TEST_F(SiteApiTasks, AFailedFetchHandsOutNothing) {
  site.answer(kConfig, {200, R"({"usable":true})"});
  for (bool srt : {true, false}) {
    auto b = site_test::makeApp(dir.path(), site.url(), "tok-123", srt);
    ASSERT_TRUE(site::fetchConfig(*b));
    // A failed fetch hands out no configuration to be read.
    auto unpaired = site_test::makeApp(dir.path(), site.url(), "", srt);
    EXPECT_FALSE(site::fetchConfig(*unpaired));
  }
}

// 71680 bytes are offered and 65536 come back. At this level the cut is not an error; it becomes
// one only when fetchConfig decodes a JSON value that was cut off.
TEST_F(SiteApiTasks, AnswerBodyIsLimitedTo64KiB) {
  site.answer("/big", {200, std::string(70 * 1024, 'x')});
  auto body = site::api(*a, "GET", "/big", nullptr);
  ASSERT_TRUE(body) << body.error().text;
  EXPECT_EQ(body->size(), 65536u);
}

// Fields are sorted by name, and those sharing a name keep the order given: "x y" stays before
// "2". Names are escaped as well as values, so a&b becomes a%26b, and a space becomes a plus sign.
TEST_F(SiteApiTasks, FormNamesGoInAlphabeticalOrder) {
  site.answer("/form", {200, "{}"});
  const util::FormFields form = {{"status", "x y"}, {"code", "1"}, {"status", "2"}, {"a&b", "="}};
  ASSERT_TRUE(site::api(*a, "POST", "/form", &form));
  auto got = site.requests("/form");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, "a%26b=%3D&code=1&status=x+y&status=2");
  EXPECT_EQ(got[0].header("Content-Type"), "application/x-www-form-urlencoded");
}

// A wrong address must not be reported as a connection problem, since checking the internet
// connection would not help the user. The error has to mention the scheme that was refused.
TEST_F(SiteApiTasks, AnAddressThatCannotBeMadeIntoARequestIsPassedOn) {
  {
    util::MutexLock l(a->mu);
    a->cfg.Server = "ftp://127.0.0.1";
  }
  auto fetched = site::fetchConfig(*a);
  ASSERT_FALSE(fetched);
  const util::Error& err = fetched.error();
  EXPECT_NE(err.text, kUnreachable);
  EXPECT_FALSE(err.sameAs(site::errNotPaired()));
  EXPECT_NE(err.text.find("ftp"), std::string::npos) << err.text;
}

TEST_F(SiteApiTasks, HeartbeatSendsTheStatusForm) {
  setRun(app::Mode::Live, app::Phase::Running, 812.4, 29.97);
  site.answer(kStatus, {200, "{}"});
  site::heartbeat(*a);
  auto got = site.requests(kStatus);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  // Decoded, this reads "Live, 812 kbps, 30 fps": 812.4 and 29.97 are rounded to whole numbers.
  EXPECT_EQ(got[0].body, "status=Live%2C+812+kbps%2C+30+fps");
  EXPECT_EQ(headerNames(got[0]),
            (std::vector<std::string>{"Authorization", "Content-Length", "Content-Type", "Host"}));
  EXPECT_EQ(got[0].header("Authorization"), "Bearer tok-123");
  EXPECT_EQ(got[0].header("Content-Type"), "application/x-www-form-urlencoded");
}

// Viewers and the live flag are taken in each mode, but the bitrate needs both a live run here and
// live:true from the site; otherwise it becomes 0. In the last case the second object is not read:
// its 2.5 viewers would make the answer fail.
TEST_F(SiteApiTasks, HeartbeatKeepsTheSitesBitrateOnlyForALiveRunTheSiteSeesLive) {
  struct {
    app::Mode mode;
    const char* answer;
    double kbps;
    std::int64_t viewers;
    bool live;
  } cases[] = {
      {app::Mode::Live, R"({"live":true,"kbps":2500,"viewers":3})", 2500, 3, true},
      {app::Mode::Preview, R"({"live":true,"kbps":2500,"viewers":3})", 0, 3, true},
      {app::Mode::Idle, R"({"live":true,"kbps":2500,"viewers":3})", 0, 3, true},
      {app::Mode::Live, R"({"live":false,"kbps":2500,"viewers":1})", 0, 1, false},
      // Key case, and text after the first value.
      {app::Mode::Live, R"({"Live":true,"KBPS":900.5,"Viewers":4} {"viewers":2.5})", 900.5, 4, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(app::toText(c.mode)) + " " + c.answer);
    // Starting at 100 kbps, which no case expects, shows that the heartbeat wrote the figure even
    // where the result is 0.
    setRun(c.mode, app::Phase::Running, 100);
    site.answer(kStatus, {200, c.answer});
    site::heartbeat(*a);
    EXPECT_DOUBLE_EQ(seen().kbps, c.kbps);
    EXPECT_EQ(seen().viewers, c.viewers);
    EXPECT_EQ(seen().serverLive, c.live);
  }
}

// While a connection sends, the answers that the site gets nothing are
// counted, but only once the site has reported a bitrate for it: a site that
// never reports what it receives never has a working connection ended.
TEST_F(SiteApiTasks, QuietAnswersCountOnceTheSiteHasReportedABitrate) {
  // Example: after 2500 kbps has been reported, three answers with 0 kbps count 1, 2, 3. Another
  // answer with a bitrate sets the count back to 0, so only an unbroken row of quiet answers adds
  // up.
  const char* kNothing = "{}";
  const char* kLiveNoKbps = R"({"live":true,"kbps":0})";
  const char* kReceiving = R"({"live":true,"kbps":2500})";
  const char* kNotLive = R"({"live":false,"kbps":0})";
  struct {
    const char* what;
    std::vector<const char*> answers;
    int quiet;  // the count after the last answer
  } cases[] = {
      {"a site that answers {}", {kNothing, kNothing, kNothing, kNothing}, 0},
      {"live without a bitrate", {kLiveNoKbps, kLiveNoKbps, kLiveNoKbps, kLiveNoKbps}, 0},
      {"receiving, then 0 kbps", {kReceiving, kLiveNoKbps, kLiveNoKbps, kLiveNoKbps}, 3},
      {"receiving, then not live", {kReceiving, kNotLive, kNotLive}, 2},
      {"receiving, then {}", {kReceiving, kNothing}, 1},
      {"receiving again", {kReceiving, kNotLive, kNotLive, kReceiving}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    setRun(app::Mode::Live, app::Phase::Running);
    {
      util::MutexLock l(a->mu);
      // The app is shared by all cases, so the count and the note that the site reports bitrates
      // are reset here. Otherwise a case that starts without a bitrate could inherit that note
      // from an earlier one.
      a->network.emplace();  // the connection sends
      a->quietBeats = 0;
      a->siteReports = false;
    }
    for (const char* answer : c.answers) {
      site.answer(kStatus, {200, answer});
      site::heartbeat(*a);
    }
    // Taken only after the last heartbeat, which needs this lock itself. It is released at the end
    // of the loop body, before the next case calls setRun.
    util::MutexLock l(a->mu);
    EXPECT_EQ(a->quietBeats, c.quiet);
  }
}

TEST_F(SiteApiTasks, HeartbeatReadsTheModeAgainAfterTheAnswer) {
  setRun(app::Mode::Live, app::Phase::Running);
  // The run ends while the report is under way.
  site.handle(kStatus, [this](const FakeSite::Request&) {
    util::MutexLock l(a->mu);  // free: no lock is held during the request
    a->mode = app::Mode::Idle;
    return FakeSite::Answer{200, R"({"live":true,"kbps":2500,"viewers":3})"};
  });
  site::heartbeat(*a);
  // A heartbeat that relied on the mode it read before sending would store 2500 here. The viewers
  // are still taken, as they do not depend on the mode.
  EXPECT_DOUBLE_EQ(seen().kbps, 0);
  EXPECT_EQ(seen().viewers, 3);
}

TEST_F(SiteApiTasks, TheSitesFiguresOutliveTheRun) {
  setRun(app::Mode::Live, app::Phase::Running);
  site.answer(kConfig, {200, R"({"watch":"https://w/1"})"});
  site.answer(kStatus, {200, R"({"live":true,"kbps":2500,"viewers":3})"});
  ASSERT_TRUE(site::fetchConfig(*a));
  site::heartbeat(*a);
  ASSERT_DOUBLE_EQ(seen().kbps, 2500);
  a->Stop();
  // Stopping clears the bitrate; the watch address, viewers and live flag
  // stay as the site last said until it answers again.
  EXPECT_DOUBLE_EQ(seen().kbps, 0);
  EXPECT_EQ(seen().viewers, 3);
  EXPECT_TRUE(seen().serverLive);
  EXPECT_EQ(seen().watch, "https://w/1");
  site::heartbeat(*a);  // now idle: the site's bitrate is not taken
  EXPECT_DOUBLE_EQ(seen().kbps, 0);
  // back() picks the second heartbeat, sent after the stop; the first one reported a live run.
  EXPECT_EQ(util::formValue(util::parseForm(site.requests(kStatus).back().body), "status"),
            "Open, not sending");
}

// The starting figures differ from those in the answers, so even a partly applied answer would
// show. A fractional viewer count spoils the whole answer, including its valid live flag and
// bitrate. The bodies sent with 401 and 500 are well formed, so there the status alone decides.
TEST_F(SiteApiTasks, HeartbeatFailuresChangeNothing) {
  struct {
    int status;
    const char* body;
  } cases[] = {
      {200, R"({"live":false,"kbps":0,"viewers":2.5})"},
      {200, R"({"live":false,"viewers":"many"})"},
      {200, "not json"},
      {401, R"({"live":false,"viewers":0})"},
      {500, R"({"live":false,"viewers":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    {
      util::MutexLock l(a->mu);
      a->mode = app::Mode::Live;
      a->kbps = 1200;
      a->viewers = 7;
      a->serverLive = true;
    }
    site.answer(kStatus, {c.status, c.body});
    site::heartbeat(*a);
    EXPECT_DOUBLE_EQ(seen().kbps, 1200);
    EXPECT_EQ(seen().viewers, 7);
    EXPECT_TRUE(seen().serverLive);
    EXPECT_EQ(seen().token, "tok-123");
  }
  // One request per case: a failed heartbeat is not repeated within the same call.
  EXPECT_EQ(site.requests(kStatus).size(), std::size(cases));
}

TEST(SiteApiLimits, SelfSignedSiteIsNotReached) {
  TempDir dir;
  FakeSite site(FakeSite::Https);
  site.answer(kConfig, {200, R"({"watch":"https://w/1"})"});
  auto a = site_test::makeApp(dir.path(), site.url(), "tok-123");
  auto fetched = site::fetchConfig(*a);
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().text, kUnreachable);
  EXPECT_TRUE(site.requests().empty());  // nothing was sent over the refused connection
  // Declared after the app, so the lock is released before the app is destroyed at the end of the
  // test.
  util::MutexLock l(a->mu);
  EXPECT_EQ(a->watch, "");
}

// The answer is held back for 12 seconds. The lower bound of 9 rules out an early failure for
// another reason, and the upper bound shows that the client stopped waiting before the answer
// came.
TEST(SiteApiLimits, GivesUpAfterTenSeconds) {
  TempDir dir;
  FakeSite site;
  site.answer(kConfig, {200, R"({"watch":"https://w/1"})", "application/json", 12s});
  auto a = site_test::makeApp(dir.path(), site.url(), "tok-123");
  const auto t0 = std::chrono::steady_clock::now();
  auto fetched = site::fetchConfig(*a);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().text, kUnreachable);
  EXPECT_GE(took, 9s);
  EXPECT_LT(took, 12s);
  util::MutexLock l(a->mu);
  EXPECT_EQ(a->watch, "");
}

}  // namespace
