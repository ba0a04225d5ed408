// The HTTP client against real loopback servers: headers on the wire, the body
// limit, the overall time limit and certificate checking.

#include "util/http_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/fake_site.h"
#include "util/cancel.h"

namespace {

using namespace std::chrono_literals;
using testing_support::FakeSite;
using util::HttpClient;

TEST(HttpClient, SendsExactlyTheGivenHeadersAndBody) {
  FakeSite site;
  site.answer("/p", {200, "hello"});
  HttpClient hc(5s);
  // The limit of 1024 bytes is far above the five bytes of the answer, so `truncated` has to stay
  // false here.
  auto res =
      hc.send({"POST",
               site.url() + "/p?x=1",
               {{"Authorization", "Bearer abc"}, {"Content-Type", "application/x-www-form-urlencoded"}},
               "a=1&b=2"},
              1024);
  ASSERT_TRUE(res) << res.error().text;
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "hello");
  EXPECT_FALSE(res->truncated);
  auto got = site.requests("/p");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].query, "x=1");
  EXPECT_EQ(got[0].body, "a=1&b=2");
  // Only the names are collected. A header that the client added by itself, such as User-Agent or
  // Accept, would lengthen this list and fail the comparison below.
  std::vector<std::string> names;
  for (const auto& h : got[0].headers) names.push_back(h.first);
  // Host and the body's length are the transport's; nothing else is added.
  EXPECT_EQ(names, (std::vector<std::string>{"Authorization", "Content-Length", "Content-Type", "Host"}));
  // The lookup uses another case than the one sent, as header names do not depend on case.
  EXPECT_EQ(got[0].header("authorization"), "Bearer abc");
}

TEST(HttpClient, GetWithoutHeadersSendsOnlyHost) {
  FakeSite site;
  site.answer("/", {200, "{}"});
  auto res = HttpClient(5s).send({"GET", site.url() + "/", {}, {}}, 0);
  ASSERT_TRUE(res) << res.error().text;
  EXPECT_EQ(res->status, 200);
  auto got = site.requests("/");
  ASSERT_EQ(got.size(), 1u);
  // An ASSERT, since the next line reads element 0 and must not run on an empty list.
  ASSERT_EQ(got[0].headers.size(), 1u);
  EXPECT_EQ(got[0].headers[0].first, "Host");
}

TEST(HttpClient, BodyLimit) {
  FakeSite site;
  const std::string big(200000, 'x');
  site.answer("/big", {200, big});
  site.answer("/exact", {200, std::string(100, 'y')});
  site.answer("/missing-status", {404, "nope"});
  HttpClient hc(5s);

  // 200000 bytes against a limit of 65536: the call still succeeds, hands out exactly the first
  // 65536 bytes and sets `truncated`. Callers that need a whole body must look at that flag.
  auto cut = hc.send({"GET", site.url() + "/big", {}, {}}, 65536);
  ASSERT_TRUE(cut) << cut.error().text;
  EXPECT_EQ(cut->status, 200);
  EXPECT_EQ(cut->body.size(), 65536u);
  EXPECT_TRUE(cut->truncated);

  // The boundary case: 100 bytes under a limit of 100 are complete. `truncated` means that more
  // was there, not that the limit was reached.
  auto exact = hc.send({"GET", site.url() + "/exact", {}, {}}, 100);
  ASSERT_TRUE(exact) << exact.error().text;
  EXPECT_EQ(exact->body.size(), 100u);
  EXPECT_FALSE(exact->truncated);

  // A limit of 0 still gives the status (the single-instance ping).
  auto none = hc.send({"GET", site.url() + "/missing-status", {}, {}}, 0);
  ASSERT_TRUE(none) << none.error().text;
  EXPECT_EQ(none->status, 404);
  EXPECT_EQ(none->body, "");
}

TEST(HttpClient, RedirectIsAnAnswerNotFollowed) {
  FakeSite site;
  site.handle("/r", [](const FakeSite::Request&) { return FakeSite::Answer{302, "", "text/plain"}; });
  auto res = HttpClient(5s).send({"GET", site.url() + "/r", {}, {}}, 10);
  ASSERT_TRUE(res);
  // A 302 comes back as a successful result, so callers have to check the status themselves.
  EXPECT_EQ(res->status, 302);
}

TEST(HttpClient, OverallLimitCoversASlowBody) {
  FakeSite site;
  // Headers at once, then one byte every 100 ms for 3 s: every single read
  // is quick, the whole answer is not.
  site.answer("/drip", {200, std::string(30, 'z'), "application/json", 0ms, 100ms});
  site.answer("/late", {200, "{}", "application/json", 3s});
  // "/drip" needs 30 × 100 ms = 3 s, so 700 ms run out in the middle of the body, while "/late" is
  // still silent then. Both sides of the answer's start are covered.
  HttpClient hc(700ms);
  for (const char* path : {"/drip", "/late"}) {
    SCOPED_TRACE(path);
    const auto t0 = std::chrono::steady_clock::now();
    auto res = hc.send({"GET", site.url() + path, {}, {}}, 1024);
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(res);
    // The tag is compared by address, so it names the kind of failure whatever the text says. A
    // body received in part ends here too, not as a short answer.
    EXPECT_EQ(res.error().tag, &util::kHttpNoAnswer);
    // The bound lies between the limit of 700 ms and the 3 s that either answer takes, which
    // leaves slack for a slow machine and still proves the cut.
    EXPECT_LT(took, 2500ms);
  }
}

// A cancel ends a request that the site holds at once, whatever its time
// limit; one cancelled before it begins sends nothing.
TEST(HttpClient, CancelCutsAHeldAnswerShort) {
  FakeSite site;
  site.answer("/held", {200, "{}", "application/json", 30s});
  site.answer("/drip", {200, std::string(300, 'z'), "application/json", 0ms, 100ms});
  // Both answers take 30 s (300 × 100 ms for the drip) and the limit is 60 s, so only the cancel
  // can end a request within the 2 s checked below.
  const HttpClient hc(60s);
  for (const char* path : {"/held", "/drip"}) {
    SCOPED_TRACE(path);
    // Each round needs its own Cancel, because one already cancelled stops a request before it is
    // sent, as `before` shows below.
    const util::Cancel cancel;
    std::thread canceller([&] {
      // Waiting until the site has the request makes the cancel fall into a running exchange and
      // not before it.
      site.waitForRequests(path, 1, 10s);
      cancel.cancel();
    });
    const auto t0 = std::chrono::steady_clock::now();
    auto res = hc.send({"GET", site.url() + path, {}, {}}, 1024, cancel);
    const auto took = std::chrono::steady_clock::now() - t0;
    // The join comes before any ASSERT: a failed one returns from the test, and destroying a
    // thread that is still joinable ends the whole process.
    canceller.join();
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().tag, &util::kHttpCancelled);
    EXPECT_LT(took, 2s);
  }

  const util::Cancel before;
  before.cancel();
  // Forgets the requests of the loop, so that the check for an empty list speaks of the cancelled
  // request alone.
  site.clearRequests();
  auto res = hc.send({"GET", site.url() + "/held", {}, {}}, 1024, before);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().tag, &util::kHttpCancelled);
  EXPECT_TRUE(site.requests().empty());

  // Not cancelled, a request is answered as ever.
  site.answer("/quick", {200, "{\"a\":1}"});
  res = hc.send({"GET", site.url() + "/quick", {}, {}}, 1024, util::Cancel());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "{\"a\":1}");
}

TEST(HttpClient, NoAnswerCases) {
  FakeSite tls(FakeSite::Https);
  tls.answer("/", {200, "{}"});
  int closedPort;
  {
    // Takes a port that was really assigned and gives it up at the end of the block, so that
    // nobody listens there afterwards.
    FakeSite gone;
    closedPort = gone.port();
  }
  struct {
    std::string url;
  } cases[] = {
      {tls.url() + "/"},                                          // self-signed certificate
      {"https://localhost:" + std::to_string(tls.port()) + "/"},  // and a name it was not made for
      {"http://127.0.0.1:" + std::to_string(closedPort) + "/"},   // nobody listens
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto res = HttpClient(5s).send({"GET", c.url, {}, {}}, 1024);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().tag, &util::kHttpNoAnswer) << res.error().text;
  }
  // The certificate is refused during the TLS handshake, before any HTTP is sent, so the site
  // records no request.
  EXPECT_TRUE(tls.requests().empty());
}

TEST(HttpClient, BadRequestCases) {
  struct {
    util::HttpRequest req;
  } cases[] = {
      {{"GET", "ftp://127.0.0.1/x", {}, {}}},
      {{"GET", "file:///etc/passwd", {}, {}}},
      {{"GET", "https://", {}, {}}},
      {{"GET", "not a url", {}, {}}},
      {{"GET", "http://127.0.0.1:99999/", {}, {}}},
      {{"GET", "http://127.0.0.1/", {{"Authorization", "Bearer a\r\nX-Evil: 1"}}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.req.url);
    auto res = HttpClient(2s).send(c.req, 1024);
    ASSERT_FALSE(res);
    // These fail by their form and get another tag than a silent site. Port 99999 is above 65535,
    // and the line break in the header value would otherwise start a second header, X-Evil.
    EXPECT_EQ(res.error().tag, &util::kHttpBadRequest) << res.error().text;
  }
}

}  // namespace
