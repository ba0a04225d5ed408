#include "web/server.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "support/local_server.h"
#include "support/ports.h"
#include "support/slow_clients.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "util/http_client.h"
#include "util/text.h"
#include "util/url.h"
#include "web/routes.h"

namespace web {
extern const unsigned char kPageBytes[];
extern const std::size_t kPageSize;
}  // namespace web

namespace web::testing {
namespace {

using namespace std::chrono_literals;
using testing_support::waitUntil;

std::string page() { return std::string(reinterpret_cast<const char*>(kPageBytes), kPageSize); }

class LocalInterface : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_shared<app::App>();
    app_->uiToken = app::randToken();
    server_ = std::make_unique<LocalServer>(app_);
  }
  void start() { ASSERT_NO_FATAL_FAILURE(server_->start()); }
  int port() const { return server_->port(); }
  std::string host() const { return "Host: " + server_->hostPort(); }
  std::string token() const { return "X-Token: " + app_->uiToken; }

  std::shared_ptr<app::App> app_;
  std::unique_ptr<LocalServer> server_;
};

TEST_F(LocalInterface, GuardAdmitsOnlyTheLoopbackNameWithAPortAndThePageToken) {
  start();
  const std::string p = std::to_string(port());
  const std::string t = app_->uiToken;
  std::string upper = t;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    std::vector<std::string> headers;
    std::string query;
    int want;
  } cases[] = {
      {{"Host: 127.0.0.1:" + p, "X-Token: " + t}, "", 200},
      {{"Host: localhost:" + p, "X-Token: " + t}, "", 200},
      {{"Host: localhost:" + p}, "?k=" + t, 200},
      {{"Host: 127.0.0.1:" + p}, "?ping=1&k=" + t, 200},
      {{"Host: [::1]:" + p, "X-Token: " + t}, "", 403},
      {{"Host: LOCALHOST:" + p, "X-Token: " + t}, "", 403},
      {{"Host: Localhost:" + p, "X-Token: " + t}, "", 403},
      {{"Host: localhost", "X-Token: " + t}, "", 403},
      {{"Host: 127.0.0.1", "X-Token: " + t}, "", 403},
      {{"Host: 127.0.0.2:" + p, "X-Token: " + t}, "", 403},
      {{"Host: encoder.example.com:" + p, "X-Token: " + t}, "", 403},
      {{"Host: localhost.:" + p, "X-Token: " + t}, "", 403},
      {{"X-Token: " + t}, "", 403},
      {{"Host: 127.0.0.1:" + p, "Host: 127.0.0.1:" + p, "X-Token: " + t}, "", 403},
      // The header wins over the query when it has a value.
      {{"Host: 127.0.0.1:" + p, "X-Token: 0123456789abcdef0123456789abcdef"}, "?k=" + t, 403},
      {{"Host: 127.0.0.1:" + p, "X-Token: "}, "?k=" + t, 200},
      {{"Host: 127.0.0.1:" + p}, "", 403},
      {{"Host: 127.0.0.1:" + p, "X-Token: " + t.substr(0, 31)}, "", 403},
      {{"Host: 127.0.0.1:" + p, "X-Token: " + t + "0"}, "", 403},
      {{"Host: 127.0.0.1:" + p, "X-Token: " + upper}, "", 403},
      {{"Host: 127.0.0.1:" + p}, "?k=" + t.substr(1), 403},
      // Of a query field given twice the first counts.
      {{"Host: 127.0.0.1:" + p}, "?k=0&k=" + t, 403},
      {{"Host: 127.0.0.1:" + p}, "?k=" + t + "&k=0", 200},
  };
  for (const auto& c : cases) {
    const std::string target = "/api/state" + c.query;
    SCOPED_TRACE(util::join(c.headers, " | ") + " " + target);
    auto a = rawRequest(port(), request("GET", target, c.headers));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, c.want);
    if (c.want == 200) {
      EXPECT_EQ(a->header("Cache-Control"), "no-store");
      EXPECT_EQ(a->header("Content-Type"), "application/json");
    } else {
      EXPECT_EQ(a->body, "open the encoder from its own window\n");
      EXPECT_EQ(a->header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(a->header("X-Content-Type-Options"), "nosniff");
      EXPECT_FALSE(a->has("Cache-Control"));
    }
  }
}

// What another page in the browser can send is refused with 403, and the
// connection ends: a request that a browser says came from another origin
// (Origin) or from another site (Sec-Fetch-Site), and an action with the
// token in its address, which a link or form of another page can carry (the
// page's own requests send it in X-Token). The page's address keeps its
// token for GET and HEAD.
TEST_F(LocalInterface, GuardRefusesOtherPagesAndActionsWithTheTokenInTheAddress) {
  start();
  const std::string p = std::to_string(port());
  const std::string t = app_->uiToken;
  const std::string own = "Origin: http://127.0.0.1:" + p;
  const struct {
    std::string method;
    std::string target;
    std::vector<std::string> headers;  // beside Host, and X-Token unless `query` carries the token
    bool tokenInAddress;
    int want;
  } cases[] = {
      {"GET", "/api/state", {own}, false, 200},
      {"GET", "/api/state", {"Origin: http://localhost:" + p}, false, 200},
      {"GET", "/api/state", {"Origin: http://127.0.0.1:" + std::to_string(port() + 1)}, false, 403},
      {"GET", "/api/state", {"Origin: http://attacker.example"}, false, 403},
      {"GET", "/api/state", {"Origin: null"}, false, 403},
      {"GET", "/api/state", {"Origin: https://127.0.0.1:" + p}, false, 403},
      {"GET", "/api/state", {own + "/"}, false, 403},
      {"GET", "/api/state", {own, own}, false, 403},
      {"GET", "/api/state", {"Sec-Fetch-Site: same-origin"}, false, 200},
      {"GET", "/api/state", {"Sec-Fetch-Site: none"}, false, 200},
      {"GET", "/api/state", {"Sec-Fetch-Site: cross-site"}, false, 403},
      {"GET", "/api/state", {"Sec-Fetch-Site: same-site"}, false, 403},
      {"GET", "/api/state", {"Sec-Fetch-Site: Cross-Site"}, false, 403},
      {"GET", "/api/state", {"Sec-Fetch-Site: same-origin", "Sec-Fetch-Site: cross-site"}, false, 403},
      {"POST", "/api/stop", {own, "Sec-Fetch-Site: same-origin"}, false, 200},
      {"POST", "/api/stop", {"Sec-Fetch-Site: cross-site"}, false, 403},
      {"POST", "/api/stop", {}, true, 403},
      {"POST", "/api/stop", {"X-Token: "}, true, 403},
      {"GET", "/api/state", {}, true, 200},
      {"HEAD", "/", {"Sec-Fetch-Site: none"}, true, 200},
  };
  for (const auto& c : cases) {
    const std::string target = c.target + (c.tokenInAddress ? "?k=" + t : "");
    SCOPED_TRACE(c.method + " " + target + " " + util::join(c.headers, " | "));
    std::vector<std::string> headers = {host()};
    if (!c.tokenInAddress) headers.push_back(token());
    headers.insert(headers.end(), c.headers.begin(), c.headers.end());
    RawConnection conn(port(), 5s);
    ASSERT_TRUE(conn.send(request(c.method, target, headers)));
    auto a = conn.read(c.method == "HEAD");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, c.want);
    if (c.want == 403) {
      EXPECT_EQ(a->body, "open the encoder from its own window\n");
      EXPECT_EQ(a->header("Connection"), "close");
      EXPECT_TRUE(conn.closedByServer());
    }
  }
}

TEST_F(LocalInterface, RouterMatchesExactMethodAndPath) {
  start();
  const std::string notFound = "404 page not found\n";
  const struct {
    std::string method;
    std::string target;
    bool withToken;
    int want;
    std::string allow;  // expected Allow header of a 405
  } cases[] = {
      {"GET", "/", true, 200, ""},
      {"GET", "/", false, 403, ""},
      {"HEAD", "/", true, 200, ""},
      {"GET", "/index.html", false, 404, ""},
      {"GET", "/index.html", true, 404, ""},
      {"GET", "/api/state/", true, 404, ""},
      {"GET", "/api", true, 404, ""},
      {"GET", "/API/STATE", true, 404, ""},
      {"GET", "/preview.jpgx", true, 404, ""},
      {"GET", "/previewXjpg", true, 404, ""},
      {"HEAD", "/nowhere", false, 404, ""},
      {"POST", "/nowhere", true, 404, ""},
      {"POST", "/", false, 405, "GET, HEAD"},
      {"PUT", "/api/state", true, 405, "GET, HEAD"},
      {"DELETE", "/preview.jpg", true, 405, "GET, HEAD"},
      {"GET", "/api/start", true, 405, "POST"},
      {"HEAD", "/api/stop", true, 405, "POST"},
      {"OPTIONS", "/api/pair", false, 405, "POST"},
      {"PATCH", "/api/unpair", false, 405, "POST"},
      {"TRACE", "/api/rescan", false, 405, "POST"},
      // Methods that the HTTP library does not know get the same answers.
      {"PROPFIND", "/api/state", true, 405, "GET, HEAD"},
      {"PROPFIND", "/api/state", false, 405, "GET, HEAD"},
      {"MKCOL", "/", false, 405, "GET, HEAD"},
      {"FOO", "/api/start", true, 405, "POST"},
      {"M-SEARCH", "/api/stop", false, 405, "POST"},
      {"get", "/preview.jpg", true, 405, "GET, HEAD"},  // methods are case-sensitive
      {"X", "/api/unpair", true, 405, "POST"},
      {"PROPFIND", "/nowhere", true, 404, ""},
      {"FOO", "/api/state/", false, 404, ""},
      // Methods that it knows and that no route takes.
      {"CONNECT", "/api/state", true, 405, "GET, HEAD"},
      {"PRI", "/api/pair", true, 405, "POST"},
      // A method that is not a token is no request.
      {"G(T", "/api/state", true, 400, ""},
      {"G\tT", "/api/state", true, 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + (c.withToken ? " with token" : ""));
    std::vector<std::string> headers = {host()};
    if (c.withToken) headers.push_back(token());
    const bool head = c.method == "HEAD";
    auto a = rawRequest(port(), request(c.method, c.target, headers), head);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, c.want);
    if (c.want == 200) {
      EXPECT_EQ(a->header("Content-Type"), "text/html; charset=utf-8");
      EXPECT_EQ(a->header("Content-Length"), std::to_string(kPageSize));
      EXPECT_EQ(a->header("Cache-Control"), "no-store");
      if (!head) {
        EXPECT_EQ(a->body, page());
      }
    }
    if (c.want == 404) {
      if (!head) {
        EXPECT_EQ(a->body, notFound);
      }
      EXPECT_EQ(a->header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(a->header("X-Content-Type-Options"), "nosniff");
      EXPECT_FALSE(a->has("Cache-Control")) << "answered without the guard";
    }
    if (c.want == 405) {
      EXPECT_EQ(a->header("Allow"), c.allow);
    }
  }
}

TEST_F(LocalInterface, HeadAnswersHeadersWithoutBodyAndTheConnectionGoesOn) {
  start();
  RawConnection conn(port());
  ASSERT_TRUE(conn.connected());
  ASSERT_TRUE(conn.send(request("HEAD", "/api/state", {host(), token()})));
  auto head = conn.read(/*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Type"), "application/json");
  EXPECT_EQ(head->header("Cache-Control"), "no-store");
  // Had a body been sent, it would be read here as the next answer's head.
  ASSERT_TRUE(conn.send(request("GET", "/api/state", {host(), token()})));
  auto get = conn.read();
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(head->header("Content-Length"), std::to_string(get->body.size()));
}

// Answers are whole: a Range header, one range or several, within the answer
// or beyond it, changes nothing.
TEST_F(LocalInterface, RangeRequestsAreAnsweredWhole) {
  const std::string jpeg = "\xff\xd8" + std::string(5000, 'j') + "\xff\xd9";
  {
    util::MutexLock l(app_->mu);
    app_->frame = std::make_shared<const std::string>(jpeg);
  }
  start();
  const std::string state = app::stateJson(app_->Snapshot()) + "\n";
  const struct {
    std::string target;
    std::string whole;
  } routes[] = {{"/", page()}, {"/api/state", state}, {"/preview.jpg", jpeg}};
  const std::string ranges[] = {"bytes=0-9", "bytes=5-", "bytes=-3", "bytes=0-0,2-3", "bytes=900000-"};
  for (const auto& r : routes) {
    for (const auto& range : ranges) {
      SCOPED_TRACE(r.target + " " + range);
      auto a = rawRequest(port(), request("GET", r.target, {host(), token(), "Range: " + range}));
      ASSERT_TRUE(a);
      EXPECT_EQ(a->status, 200);
      EXPECT_FALSE(a->has("Content-Range"));
      EXPECT_EQ(a->header("Content-Length"), std::to_string(r.whole.size()));
      EXPECT_TRUE(a->body == r.whole);
    }
  }
}

// A request without Content-Length or Transfer-Encoding has no body: it is
// answered at once, without waiting for the client to close, and its
// connection goes on.
TEST_F(LocalInterface, RequestsWithoutALengthHaveNoBody) {
  start();
  const struct {
    std::string method;
    std::string target;
    int want;
  } cases[] = {
      {"POST", "/api/stop", 200},
      {"POST", "/nowhere", 404},
      {"PUT", "/api/state", 405},
      {"DELETE", "/api/state", 405},
  };
  // Answered well before the request's time limit would end the connection.
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(Server::kRequestTime / 2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    RawConnection conn(port(), limit);
    const std::string line = c.method + " " + c.target + " HTTP/1.1\r\n";
    const std::string head = line + host() + "\r\n" + token() + "\r\n\r\n";
    ASSERT_TRUE(conn.send(head));
    auto a = conn.read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, c.want);
    ASSERT_TRUE(conn.send(request("GET", "/api/state", {host(), token()})));
    auto next = conn.read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
  }
}

TEST_F(LocalInterface, BodiesOfRefusedAndUnroutedRequestsAreReadSoKeepAliveGoesOn) {
  start();
  RawConnection conn(port());
  ASSERT_TRUE(conn.connected());
  const std::string body = "mode=live&cam=test&mic=test&quality=high&backup=1&extra=0";
  const struct {
    std::string request;
    int want;
  } steps[] = {
      {request("POST", "/nowhere", {host(), token()}, body), 404},
      {request("POST", "/api/state", {host(), token()}, body), 405},
      {request("PROPFIND", "/api/state", {host(), token()}, body), 405},
      {request("MKCOL", "/nowhere", {host()}, body), 404},
      {request("TRACE", "/api/start", {host(), token()}, body), 405},
      {request("OPTIONS", "/", {host()}, body), 405},
      {request("GET", "/api/state", {host(), token()}, body), 200},  // a body where none belongs
      {request("GET", "/api/state", {host(), token()}), 200},
  };
  for (const auto& s : steps) {
    ASSERT_TRUE(conn.send(s.request));
    auto a = conn.read();
    ASSERT_TRUE(a) << s.request;
    EXPECT_EQ(a->status, s.want) << s.request;
  }
}

// A body that is left unread and cannot be read past (chunked, beyond the body
// limit, or framed twice) ends its connection after the answer; a chunked body
// that is read lets the connection go on.
TEST_F(LocalInterface, UnreadBodiesThatCannotBeSkippedEndTheirConnection) {
  start();
  const std::string chunked = "Transfer-Encoding: chunked";
  const std::string chunks = "5\r\nhello\r\n0\r\n\r\n";
  const struct {
    std::string name;
    std::string bytes;
    int want;
    bool goesOn;
  } cases[] = {
      {"unknown method, chunked", request("PROPFIND", "/api/state", {host(), token(), chunked}) + chunks, 405,
       false},
      {"unknown method, beyond the body limit",
       request("PROPFIND", "/api/state", {host(), token(), "Content-Length: 2000000"}), 405, false},
      {"GET, two lengths",
       request("GET", "/api/state", {host(), token(), "Content-Length: 0", "Content-Length: 0"}), 200, false},
      {"POST, chunked, read",
       "POST /api/state HTTP/1.1\r\n" + host() + "\r\n" + token() + "\r\n" + chunked + "\r\n\r\n" + chunks,
       405, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(port(), 30s);
    ASSERT_TRUE(conn.send(c.bytes));
    auto a = conn.read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, c.want);
    if (c.goesOn) {
      ASSERT_TRUE(conn.send(request("GET", "/api/state", {host(), token()})));
      auto next = conn.read();
      ASSERT_TRUE(next);
      EXPECT_EQ(next->status, 200);
    } else {
      EXPECT_TRUE(conn.closedByServer());
    }
  }
}

// A body may be as long as Server::kMaxBody, however it is framed; a longer
// one is refused with 413 (as soon as its length is announced) and the
// connection ends. A client that asks first ("Expect: 100-continue") is
// told to go on before its body is read.
TEST_F(LocalInterface, BodiesBeyondTheLimitAreRefusedWith413) {
  server_->server().addRoute({"POST", "/test-echo", guard(app_, [](const Request& req, Response& res) {
                                res.setContent(std::to_string(req.body.size()), "text/plain");
                              })});
  start();
  const std::string head = "POST /test-echo HTTP/1.1\r\n" + host() + "\r\n" + token() + "\r\n";
  auto chunked = [](size_t size) {
    std::string out;
    for (size_t left = size; left > 0;) {
      const size_t n = std::min<size_t>(left, 300000);
      out += util::format("%zx\r\n", n) + std::string(n, 'c') + "\r\n";
      left -= n;
    }
    return out + "0\r\n\r\n";
  };
  const std::string whole(Server::kMaxBody, 'b');
  const struct {
    std::string name;
    std::string bytes;
    int want;
    std::string body;
  } cases[] = {
      {"a length of the limit", head + "Content-Length: " + std::to_string(whole.size()) + "\r\n\r\n" + whole,
       200, std::to_string(whole.size())},
      {"a length beyond the limit, announced", head + "Content-Length: 2000000\r\n\r\n", 413,
       "Payload Too Large\n"},
      {"chunks up to the limit", head + "Transfer-Encoding: chunked\r\n\r\n" + chunked(Server::kMaxBody), 200,
       std::to_string(Server::kMaxBody)},
      {"chunks beyond the limit", head + "Transfer-Encoding: chunked\r\n\r\n" + chunked(Server::kMaxBody + 1),
       413, "Payload Too Large\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(port(), 30s);
    (void)conn.send(c.bytes);  // the server may refuse before it has all
    auto a = conn.read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, c.want);
    EXPECT_EQ(a->body, c.body);
    if (c.want == 413) {
      EXPECT_EQ(a->header("Connection"), "close");
      EXPECT_TRUE(conn.closedByServer());
    }
  }

  RawConnection asking(port(), 30s);
  ASSERT_TRUE(asking.send(head + "Content-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  auto goOn = asking.read(/*head=*/true);
  ASSERT_TRUE(goOn);
  EXPECT_EQ(goOn->status, 100);
  ASSERT_TRUE(asking.send("hello"));
  auto a = asking.read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "5");
}

// The base64 of the SHA-256 of `bytes`, by the openssl command.
std::string sha256Base64(const std::string& bytes) {
  testing_support::TempDir dir;
  std::ofstream(dir.file("in"), std::ios::binary) << bytes;
  const std::string command = "openssl dgst -sha256 -binary " + dir.file("in") + " | openssl base64 -A";
  FILE* out = ::popen(command.c_str(), "r");
  if (!out) return "";
  std::string digest;
  char chunk[256];
  while (const size_t n = std::fread(chunk, 1, sizeof chunk, out)) digest.append(chunk, n);
  ::pclose(out);
  return digest;
}

// The text between the page's <tag> and </tag>.
std::string inlineBlock(const std::string& tag) {
  const std::string html = page();
  const size_t from = html.find(">", html.find("<" + tag)) + 1;
  return html.substr(from, html.find("</" + tag + ">", from) - from);
}

// Every answer, the server's own as well as the routes', forbids framing,
// sniffing and anything the page does not bring itself: its one inline
// script and style go by their hashes, pictures come from this origin.
TEST_F(LocalInterface, EveryAnswerCarriesTheFramingAndContentPolicies) {
  start();
  const std::string policy = "default-src 'self'; script-src 'sha256-" + sha256Base64(inlineBlock("script")) +
                             "'; style-src 'sha256-" + sha256Base64(inlineBlock("style")) +
                             "'; img-src 'self' data:; frame-ancestors 'none'; base-uri 'none'; "
                             "form-action 'none'";
  const struct {
    std::string name;
    std::string bytes;
    int want;
  } cases[] = {
      {"the page", request("GET", "/", {host(), token()}), 200},
      {"the state", request("GET", "/api/state", {host(), token()}), 200},
      {"the state's head", request("HEAD", "/api/state", {host(), token()}), 200},
      {"an action", request("POST", "/api/stop", {host(), token()}), 200},
      {"no picture", request("GET", "/preview.jpg", {host(), token()}), 404},
      {"refused", request("GET", "/api/state", {host()}), 403},
      {"no route", request("GET", "/nowhere", {host()}), 404},
      {"another method", request("PUT", "/api/state", {host()}), 405},
      {"no request", "G(T /api/state HTTP/1.1\r\n" + host() + "\r\n\r\n", 400},
      {"too long a body",
       "POST /api/stop HTTP/1.1\r\n" + host() + "\r\n" + token() + "\r\nContent-Length: 2000000\r\n\r\n",
       413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = rawRequest(port(), c.bytes, util::startsWith(c.bytes, "HEAD"));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, c.want);
    EXPECT_EQ(a->header("X-Frame-Options"), "DENY");
    EXPECT_EQ(a->header("Content-Security-Policy"), policy);
    EXPECT_EQ(a->header("X-Content-Type-Options"), "nosniff");
  }
}

TEST_F(LocalInterface, ErrorsAnswer400WithTheSentence) {
  server_->server().addRoute({"GET", "/test-error", guard(app_, [this](const Request& req, Response& res) {
                                const auto t = util::formValue(util::parseForm(rawQuery(req)), "t");
                                reply(*app_, res, util::Error(t.value_or("")));
                              })});
  start();
  const struct {
    std::string text;
    std::string body;
  } cases[] = {
      {"choose a camera", R"({"error":"Choose a camera."})"},
      {"already stopped.", R"({"error":"Already stopped.."})"},
      {"ffmpeg was not found. Put ffmpeg next to this program and start it again",
       R"({"error":"Ffmpeg was not found. Put ffmpeg next to this program and start it again."})"},
      {"Wrong code", R"({"error":"Wrong code."})"},
      {"1 camera", R"({"error":"1 camera."})"},
      {"<b> & \"co\"", R"({"error":"\u003cb\u003e \u0026 \"co\"."})"},
      {"x", R"({"error":"X."})"},
      // The first letter of any script, by Unicode's title case.
      {"\xc3\xa9t\xc3\xa9", "{\"error\":\"\xc3\x89t\xc3\xa9.\"}"},
      {"échec: code inconnu", R"({"error":"Échec: code inconnu."})"},
      {"Échec", R"({"error":"Échec."})"},
      {"άγνωστη κάμερα", R"({"error":"Άγνωστη κάμερα."})"},
      {"ошибка камеры", R"({"error":"Ошибка камеры."})"},
      {"ǆamija", R"({"error":"ǅamija."})"},    // title case, not "Ǆ"
      {"ß", R"({"error":"ß."})"},              // no single title-case letter
      {"შეცდომა", R"({"error":"შეცდომა."})"},  // Georgian has upper but no title case
      {"«échec»", R"({"error":"«échec»."})"},
      {"\xf0\x9f\x98\x80 ok", "{\"error\":\"\xf0\x9f\x98\x80 ok.\"}"},
      // A first byte that does not begin valid UTF-8 is left alone (the JSON
      // shows it as U+FFFD), also when what follows would read as a letter.
      {"\xff oops", R"({"error":"\ufffd oops."})"},
      {std::string("\xc3") + "abc", R"({"error":"\ufffdabc."})"},                  // cut short
      {std::string("\xc1\xa1") + "bc", R"({"error":"\ufffd\ufffdbc."})"},          // "a" in two bytes
      {std::string("\xed\xa0\x80") + "x", R"({"error":"\ufffd\ufffd\ufffdx."})"},  // a UTF-16 half
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto a =
        rawRequest(port(), request("GET", "/test-error?t=" + util::queryEscape(c.text), {host(), token()}));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 400);
    EXPECT_EQ(a->header("Content-Type"), "application/json");
    EXPECT_EQ(a->header("Cache-Control"), "no-store");
    EXPECT_EQ(a->body, c.body + "\n");
  }
}

TEST_F(LocalInterface, StateIsCompactJsonWithEscapedNamesAndOneLineEnd) {
  {
    util::MutexLock l(app_->mu);
    app_->cfg.Name = "Tom & Jerry <live>";
    app_->cfg.Token = "t";
    app_->cfg.Server = "https://stream.example.com";
    app_->watch = "https://stream.example.com/w/1?a=1&b=2";
    app_->devices = std::make_shared<app::Devices>(
        app::Devices{{{"0", "FaceTime HD Camera", "0"}, {"test", "Test picture", ""}},
                     {{"test", "Test tone", ""}, {"", "No sound", ""}}});
  }
  start();
  auto a = rawRequest(port(), request("GET", "/api/state", {host(), token()}));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->header("Content-Type"), "application/json");
  EXPECT_EQ(a->body, app::stateJson(app_->Snapshot()) + "\n");
  EXPECT_NE(a->body.find(R"("name":"Tom \u0026 Jerry \u003clive\u003e")"), std::string::npos) << a->body;
  EXPECT_NE(a->body.find(R"("watch":"https://stream.example.com/w/1?a=1\u0026b=2")"), std::string::npos);
  EXPECT_EQ(a->body.find('\n'), a->body.size() - 1);
  auto j = nlohmann::json::parse(a->body);
  EXPECT_EQ(j["name"], "Tom & Jerry <live>");
  EXPECT_EQ(j["paired"], true);
  EXPECT_EQ(j["devices"]["video"][0]["name"], "FaceTime HD Camera");
}

TEST_F(LocalInterface, PictureRouteWritesTheStoredPictureOr404) {
  start();
  auto get = [&](const std::string& method = "GET", bool withToken = true) {
    std::vector<std::string> headers = {host()};
    if (withToken) headers.push_back(token());
    return rawRequest(port(), request(method, "/preview.jpg?k=&t=1700000000000", headers), method == "HEAD");
  };
  auto store = [&](app::Picture p) {
    util::MutexLock l(app_->mu);
    app_->frame = std::move(p);
  };

  auto none = get();
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 404);
  EXPECT_EQ(none->body, "404 page not found\n");
  EXPECT_EQ(none->header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(none->header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(none->header("Cache-Control"), "no-store");

  // JPEG bytes hold NULs and every other byte value; they go out unchanged.
  std::string jpeg = "\xff\xd8\xff\xe0";
  for (int i = 0; i < 70000; i++) jpeg.push_back(static_cast<char>(i * 7));
  jpeg += "\xff\xd9";
  store(std::make_shared<const std::string>(jpeg));
  auto pic = get();
  ASSERT_TRUE(pic);
  EXPECT_EQ(pic->status, 200);
  EXPECT_EQ(pic->header("Content-Type"), "image/jpeg");
  EXPECT_EQ(pic->header("Cache-Control"), "no-store");
  EXPECT_TRUE(pic->body == jpeg);

  auto head = get("HEAD");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Length"), std::to_string(jpeg.size()));

  auto refused = get("GET", false);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);

  store(std::make_shared<const std::string>("\xff\xd8second\xff\xd9"));
  auto next = get();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "\xff\xd8second\xff\xd9");

  store(nullptr);  // as Stop leaves it
  auto after = get();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 404);
}

TEST_F(LocalInterface, TheSecondStartsPingGetsThePage) {
  start();
  // As a second start asks: its own client, the page address and "&ping=1".
  util::HttpClient client(2s);
  auto res = client.send({"GET", server_->pageAddress() + "&ping=1", {}, {}}, 1 << 20);
  ASSERT_TRUE(res) << res.error().text;
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(res->body == page());

  // Another instance's token, or none, is refused.
  auto other = client.send({"GET", server_->url() + "/?k=" + app::randToken() + "&ping=1", {}, {}}, 0);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 403);
}

// While slow requests hold their connections and a browser keeps idle
// keep-alive connections open, new state requests are still answered.
// The fixture for the test whose tasks share the App, run under
// ThreadSanitizer with the other suites whose names end in "Tasks".
class LocalInterfaceTasks : public LocalInterface {};

TEST_F(LocalInterfaceTasks, StateAnswersWhileSlowRequestsAndIdleConnectionsAreOpen) {
  std::mutex m;
  std::condition_variable cv;
  int inside = 0;
  bool release = false;
  server_->server().addRoute({"POST", "/test-slow", guard(app_, [&](const Request&, Response& res) {
                                std::unique_lock l(m);
                                inside++;
                                cv.notify_all();
                                cv.wait_for(l, 20s, [&] { return release; });
                                res.setContent("done", "text/plain");
                              })});
  start();
  const auto stateRequest = request("GET", "/api/state", {host(), token()});

  // Idle keep-alive connections, as a browser leaves them between polls.
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 12; i++) {
    idle.push_back(std::make_unique<RawConnection>(port()));
    ASSERT_TRUE(idle.back()->send(stateRequest));
    auto a = idle.back()->read();
    ASSERT_TRUE(a);
    ASSERT_EQ(a->status, 200);
  }
  // Slow requests, each holding its connection.
  const int kSlow = 16;
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < kSlow; i++) {
    slow.push_back(std::make_unique<RawConnection>(port(), 25s));
    ASSERT_TRUE(slow.back()->send(request("POST", "/test-slow", {host(), token()})));
  }
  {
    std::unique_lock l(m);
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return inside == kSlow; })) << inside << " slow requests arrived";
  }

  // Fresh connections and a reused one still get the state (each read gives
  // up after 10 s, far above a normal answer).
  for (int i = 0; i < 10; i++) {
    auto fresh = rawRequest(port(), stateRequest);
    ASSERT_TRUE(fresh) << "state request " << i << " got no answer";
    EXPECT_EQ(fresh->status, 200);
    ASSERT_TRUE(idle[static_cast<size_t>(i)]->send(stateRequest));
    auto reused = idle[static_cast<size_t>(i)]->read();
    ASSERT_TRUE(reused) << "keep-alive state request " << i << " got no answer";
    EXPECT_EQ(reused->status, 200);
  }

  {
    std::unique_lock l(m);
    release = true;
    cv.notify_all();
  }
  for (auto& c : slow) {
    auto a = c->read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, "done");
  }
}

// Slow clients, each trickling a header line now and then and never ending
// its head, cannot take the page's poll away. Beside 200 of them, which
// connect again whenever the server closes them, state requests on new
// connections and on a kept one are answered while the slow clients fill
// the server's connections, until 200 more of theirs have been closed; the
// server never holds more than its bound, and no slow client gets an answer.
TEST_F(LocalInterfaceTasks, StateAnswersBesideTwoHundredSlowClients) {
  start();
  testing_support::SlowClients slow(port(), 200, 1s);
  ASSERT_TRUE(slow.waitStarted(60s)) << slow.connects() << " connections opened";
  const long closedBefore = slow.closedByServer();
  const auto stateRequest = request("GET", "/api/state", {host(), token()});
  RawConnection kept(port(), 30s);  // each read's guard, far above an answer
  ASSERT_TRUE(kept.connected());
  int polls = 0;
  for (; polls < 20 || slow.closedByServer() < closedBefore + 200; polls++) {
    ASSERT_LT(polls, 100000) << "the slow clients are no longer closed";
    SCOPED_TRACE("state request " + std::to_string(polls));
    RawConnection fresh(port(), 30s);
    ASSERT_TRUE(fresh.send(stateRequest));
    auto a = fresh.read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    ASSERT_TRUE(kept.send(stateRequest));
    auto b = kept.read();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->status, 200);
    const size_t open = server_->openConnections();
    EXPECT_GE(open, Server::kMaxConnections / 2) << "answered while the slow clients fill the server";
    EXPECT_LE(open, Server::kMaxConnections);
  }
  EXPECT_EQ(slow.answered(), 0);
}

// A request must arrive whole within the limit, counted from the accept or
// from the end of the previous answer. Clients that trickle a line or a byte
// far more often than that still lose their connection, unanswered; silent
// ones too, as before.
TEST_F(LocalInterface, RequestsThatDoNotArriveWithinTheLimitAreClosedUnanswered) {
  server_->server().addRoute({"POST", "/test-echo", guard(app_, [](const Request& req, Response& res) {
                                res.setContent(req.body, "text/plain");
                              })});
  start();
  const auto stateRequest = request("GET", "/api/state", {host(), token()});
  const std::string stateLine = "GET /api/state HTTP/1.1\r\n";
  const std::string bodyHead =
      "POST /test-echo HTTP/1.1\r\n" + host() + "\r\n" + token() + "\r\nContent-Length: 1000\r\n\r\n";
  const struct {
    std::string name;
    std::string before;   // a whole request, answered first
    std::string start;    // then sent at once
    std::string trickle;  // then sent once a second; "" for silence
  } cases[] = {
      {"new connection, head line by line", "", stateLine, "X-Slow: 1\r\n"},
      {"new connection, head byte by byte", "", "", "G"},
      {"new connection, body byte by byte", "", bodyHead, "x"},
      {"after an answer, head line by line", stateRequest, stateLine, "X-Slow: 1\r\n"},
      {"after an answer, body byte by byte", stateRequest, bodyHead, "x"},
      {"new connection, silent", "", "", ""},
      {"new connection, head without its blank line", "", stateLine + host() + "\r\n", ""},
      {"after an answer, silent", stateRequest, "", ""},
  };
  // The cases run side by side, each on a thread of its own.
  std::vector<std::thread> runs;
  for (const auto& c : cases) {
    runs.emplace_back([this, c] {
      RawConnection conn(port(), 30s);
      ASSERT_TRUE(conn.connected()) << c.name;
      if (!c.before.empty()) {
        ASSERT_TRUE(conn.send(c.before)) << c.name;
        auto a = conn.read();
        ASSERT_TRUE(a) << c.name;
        EXPECT_EQ(a->status, 200) << c.name;
      }
      ASSERT_TRUE(conn.send(c.start)) << c.name;
      conn.setLimit(1s);  // paces the trickle
      bool closed = false;
      for (int turn = 0; turn < 40 && !closed; turn++) {  // 40 s: the test's guard
        if (!c.trickle.empty()) (void)conn.send(c.trickle);
        closed = conn.closedByServer();
      }
      EXPECT_TRUE(closed) << c.name;
      EXPECT_FALSE(conn.read()) << c.name << ": answered";
    });
  }
  for (auto& t : runs) t.join();
}

// A head may be as long as Server::kMaxHead; the connection of a longer one is
// closed without an answer, whether its lines are long or many.
TEST_F(LocalInterface, HeadsLongerThanTheLimitAreClosedUnanswered) {
  start();
  const std::string line = "X-Filler: " + std::string(8000, 'f');  // within the library's line limit
  auto withLines = [&](size_t n) {
    std::vector<std::string> headers = {host(), token()};
    for (size_t i = 0; i < n; i++) headers.push_back(line);
    return request("GET", "/api/state", headers);
  };
  const size_t fit = (Server::kMaxHead - 1000) / (line.size() + 2);
  const struct {
    std::string name;
    std::string bytes;
    bool answered;
  } cases[] = {
      {"lines up to the limit", withLines(fit), true},
      {"one line more", withLines(fit + 1), false},
      {"a request line that never ends", "GET /" + std::string(Server::kMaxHead, 'a'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + ", " + std::to_string(c.bytes.size()) + " bytes");
    ASSERT_EQ(c.bytes.size() <= Server::kMaxHead, c.answered);
    RawConnection conn(port(), 30s);
    (void)conn.send(c.bytes);  // the server may close before it has all
    if (c.answered) {
      auto a = conn.read();
      ASSERT_TRUE(a);
      EXPECT_EQ(a->status, 200);
    } else {
      EXPECT_TRUE(conn.closedByServer());
      EXPECT_FALSE(conn.read());
    }
  }
}

// A request that arrives slowly but whole within the limit is answered: its
// head line by line, its head and body in pieces, or the next request on a
// kept connection in pieces.
TEST_F(LocalInterface, SlowRequestsThatArriveWithinTheLimitAreAnswered) {
  server_->server().addRoute({"POST", "/test-echo", guard(app_, [](const Request& req, Response& res) {
                                res.setContent(req.body, "text/plain");
                              })});
  start();
  const auto stateRequest = request("GET", "/api/state", {host(), token()});
  const std::string echo = "POST /test-echo HTTP/1.1\r\n" + host() + "\r\n" + token() +
                           "\r\nContent-Length: 12\r\n\r\nmode=preview";
  // `whole` cut into `n` pieces of about the same size, or into its lines.
  auto pieces = [](const std::string& whole, size_t n) {
    std::vector<std::string> out;
    for (size_t i = 0; i < n; i++) {
      const size_t from = whole.size() * i / n;
      out.push_back(whole.substr(from, whole.size() * (i + 1) / n - from));
    }
    return out;
  };
  auto lines = [](const std::string& whole) {
    std::vector<std::string> out;
    for (size_t from = 0; from < whole.size();) {
      const size_t end = std::min(whole.find('\n', from), whole.size() - 1) + 1;
      out.push_back(whole.substr(from, end - from));
      from = end;
    }
    return out;
  };
  const struct {
    std::string name;
    std::string before;  // a whole request, answered first
    std::vector<std::string> pieces;
    std::string body;  // of the answer
  } cases[] = {
      {"head line by line", "", lines(stateRequest), ""},
      {"head and body in pieces", "", pieces(echo, 8), "mode=preview"},
      {"the second head on a kept connection in pieces", stateRequest, pieces(stateRequest, 6), ""},
  };
  std::vector<std::thread> runs;
  for (const auto& c : cases) {
    runs.emplace_back([this, c] {
      RawConnection conn(port(), 30s);
      ASSERT_TRUE(conn.connected()) << c.name;
      if (!c.before.empty()) {
        ASSERT_TRUE(conn.send(c.before)) << c.name;
        ASSERT_TRUE(conn.read()) << c.name;
      }
      // The pieces together take about half the limit.
      const auto pause =
          std::chrono::duration_cast<std::chrono::milliseconds>(Server::kRequestTime / 2) / c.pieces.size();
      for (size_t i = 0; i < c.pieces.size(); i++) {
        if (i > 0) std::this_thread::sleep_for(pause);
        ASSERT_TRUE(conn.send(c.pieces[i])) << c.name;
      }
      auto a = conn.read();
      ASSERT_TRUE(a) << c.name;
      EXPECT_EQ(a->status, 200) << c.name;
      if (!c.body.empty()) {
        EXPECT_EQ(a->body, c.body) << c.name;
      }
    });
  }
  for (auto& t : runs) t.join();
}

// When the bound is reached, of the connections that wait for a request one
// that has never shown the page token is closed first (the one waiting
// longest of them), even when one that has shown it waited longer; only
// when every waiting connection has shown it does the longest waiting go.
TEST_F(LocalInterface, ConnectionsThatNeverShowedTheTokenAreClosedFirst) {
  start();
  const auto stateRequest = request("GET", "/api/state", {host(), token()});
  auto answered = [](RawConnection& c, const std::string& bytes, int status) {
    if (!c.send(bytes)) return false;
    auto a = c.read();
    return a && a->status == status;
  };
  auto openNow = [&](size_t n) { return waitUntil([&] { return server_->openConnections() == n; }); };

  // The page's connection waits longest, after an answer; then one whose
  // request found no route, then silent ones up to the bound.
  RawConnection pageConn(port(), 5s);
  ASSERT_TRUE(answered(pageConn, stateRequest, 200));
  RawConnection unrouted(port(), 5s);
  ASSERT_TRUE(answered(unrouted, request("GET", "/nowhere", {host()}), 404));
  std::vector<std::unique_ptr<RawConnection>> silent;
  for (size_t i = 2; i < Server::kMaxConnections; i++) {
    silent.push_back(std::make_unique<RawConnection>(port(), 5s));
    ASSERT_TRUE(openNow(i + 1));
  }
  RawConnection first(port(), 5s);
  EXPECT_TRUE(unrouted.closedByServer()) << "the untrusted one waiting longest";
  RawConnection second(port(), 5s);
  EXPECT_TRUE(silent[0]->closedByServer());
  EXPECT_TRUE(answered(pageConn, stateRequest, 200)) << "the page's connection was closed";
  EXPECT_TRUE(answered(first, stateRequest, 200));
  EXPECT_TRUE(answered(second, stateRequest, 200));

  // Every connection has shown the token: the longest waiting goes.
  silent.clear();
  std::vector<std::unique_ptr<RawConnection>> trusted;
  ASSERT_TRUE(openNow(3));
  for (size_t i = 3; i < Server::kMaxConnections; i++) {
    trusted.push_back(std::make_unique<RawConnection>(port(), 5s));
    ASSERT_TRUE(answered(*trusted.back(), stateRequest, 200));
  }
  ASSERT_TRUE(answered(pageConn, stateRequest, 200));  // no longer the longest waiting
  RawConnection third(port(), 5s);
  EXPECT_TRUE(first.closedByServer());
  EXPECT_TRUE(answered(pageConn, stateRequest, 200));
}

// A route that holds each request until it is opened, as a slow action does.
class HeldRoute {
 public:
  Handler handler() {
    return [this](const Request&, Response& res) {
      std::unique_lock l(m_);
      inside_++;
      cv_.notify_all();
      cv_.wait(l, [&] { return open_; });
      res.setContent("done", "text/plain");
    };
  }
  // Waits until `n` requests are held; false when `guard` passed first.
  bool waitInside(int n, std::chrono::milliseconds guard) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, guard, [&] { return inside_ >= n; });
  }
  void open() {
    std::lock_guard l(m_);
    open_ = true;
    cv_.notify_all();
  }
  ~HeldRoute() { open(); }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int inside_ = 0;
  bool open_ = false;
};

// A request being handled is never closed for slow clients: held requests
// get their answers after hundreds of slow connections have been closed
// beside them.
TEST_F(LocalInterfaceTasks, RequestsBeingHandledAreNeverClosedForSlowClients) {
  HeldRoute held;
  server_->server().addRoute({"POST", "/test-slow", guard(app_, held.handler())});
  start();
  const int kHeld = 16;
  std::vector<std::unique_ptr<RawConnection>> conns;
  for (int i = 0; i < kHeld; i++) {
    conns.push_back(std::make_unique<RawConnection>(port(), 60s));
    ASSERT_TRUE(conns.back()->send(request("POST", "/test-slow", {host(), token()})));
  }
  ASSERT_TRUE(held.waitInside(kHeld, 30s));
  testing_support::SlowClients slow(port(), 200, 500ms);
  ASSERT_TRUE(slow.waitClosed(400, 120s)) << slow.closedByServer() << " slow connections closed";
  held.open();
  for (auto& c : conns) {
    auto a = c->read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, "done");
  }
  EXPECT_EQ(slow.answered(), 0);
}

// When every open connection is busy, a new one is closed at once without an
// answer; the busy ones still get theirs, and after them new connections are
// served again.
TEST_F(LocalInterfaceTasks, ANewConnectionIsClosedWhenEveryOpenOneIsBusy) {
  HeldRoute held;
  server_->server().addRoute({"POST", "/test-slow", guard(app_, held.handler())});
  start();
  const int kHeld = static_cast<int>(Server::kMaxConnections);
  std::vector<std::unique_ptr<RawConnection>> conns;
  for (int i = 0; i < kHeld; i++) {
    conns.push_back(std::make_unique<RawConnection>(port(), 60s));
    ASSERT_TRUE(conns.back()->send(request("POST", "/test-slow", {host(), token()})));
  }
  ASSERT_TRUE(held.waitInside(kHeld, 60s));
  const auto stateRequest = request("GET", "/api/state", {host(), token()});
  RawConnection extra(port(), 30s);
  ASSERT_TRUE(extra.connected());
  (void)extra.send(stateRequest);
  EXPECT_TRUE(extra.closedByServer());
  EXPECT_FALSE(extra.read());
  EXPECT_EQ(server_->openConnections(), Server::kMaxConnections);

  held.open();
  for (auto& c : conns) {
    auto a = c->read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, "done");
  }
  auto after = rawRequest(port(), stateRequest);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

// stop() closes the connections that wait for a request at once, answers
// those being handled and closes them after, and accepts no more; serving
// then ends.
TEST_F(LocalInterfaceTasks, StopClosesWaitingConnectionsAndAnswersTheBusyOnes) {
  HeldRoute held;
  server_->server().addRoute({"POST", "/test-slow", guard(app_, held.handler())});
  start();
  RawConnection waiting(port(), 30s);
  ASSERT_TRUE(waiting.send("GET /api/state HTTP/1.1\r\n"));
  RawConnection busy(port(), 30s);
  ASSERT_TRUE(busy.send(request("POST", "/test-slow", {host(), token()})));
  ASSERT_TRUE(held.waitInside(1, 30s));

  server_->server().stop();
  EXPECT_TRUE(waiting.closedByServer());
  EXPECT_FALSE(waiting.read());
  EXPECT_TRUE(waitUntil([&] { return server_->openConnections() == 1; }));
  held.open();
  auto a = busy.read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->header("Connection"), "close");
  EXPECT_TRUE(busy.closedByServer());
  EXPECT_FALSE(RawConnection(port()).connected());
  server_.reset();  // returns once serving has ended
}

// A port on which another socket listens is refused with the system's
// reason, also when that socket shares its port (SO_REUSEPORT, as some
// HTTP libraries' own listeners do). Port 0 gives one listener on a port that
// the system chose.
TEST(Listener, TakenPortIsRefusedWithTheSystemsReason) {
  auto app = std::make_shared<app::App>();
  auto plain = std::make_unique<testing_support::HeldPort>(true);
  const int sharing = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int yes = 1;
  ASSERT_EQ(::setsockopt(sharing, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes), 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(sharing, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(sharing, 4), 0);
  ASSERT_EQ(::getsockname(sharing, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  for (const int port : {plain->port(), static_cast<int>(ntohs(addr.sin_port))}) {
    auto srv = handler(app);
    auto got = srv->listenLoopback(port);
    ASSERT_FALSE(got.ok()) << port;
    EXPECT_EQ(got.error().text, "listen tcp 127.0.0.1:" + std::to_string(port) + ": address already in use");
  }
  ::close(sharing);
  plain.reset();

  auto srv = handler(app);
  auto got = srv->listenLoopback(0);
  ASSERT_TRUE(got.ok()) << got.error().text;
  EXPECT_GT(*got, 0);
  EXPECT_EQ(testing_support::listeningPorts(::getpid()), std::vector<int>{*got});
  srv->stop();
}

// How many connections the socket of this process that listens on
// 127.0.0.1:`port` lets wait for their accept, as the system keeps it; -1
// when no socket of this process listens there.
int listenBacklog(int port) {
  int backlog = -1;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return backlog;
  while (dirent* e = ::readdir(d)) {
    const int fd = std::atoi(e->d_name);
    int listening = 0;
    socklen_t len = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) continue;
    sockaddr_in addr{};
    len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET ||
        ntohs(addr.sin_port) != port) {
      continue;
    }
    tcp_info info{};
    len = sizeof info;
    // Of a listening socket, Linux gives its backlog here.
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0) {
      backlog = static_cast<int>(info.tcpi_sacked);
    }
  }
  ::closedir(d);
  return backlog;
}

// A browser's connections opened at once all wait for their accept: the
// served socket has the largest backlog that the system allows.
TEST(Listener, ServedSocketsHaveTheLargestBacklog) {
  int largest = SOMAXCONN;
  std::ifstream("/proc/sys/net/core/somaxconn") >> largest;
  largest = std::min(largest, SOMAXCONN);
  auto app = std::make_shared<app::App>();
  app->uiToken = app::randToken();
  LocalServer server(app);
  ASSERT_NO_FATAL_FAILURE(server.start());
  // An answer shows that serving has begun.
  const std::string host = "Host: " + server.hostPort();
  auto a = rawRequest(server.port(), request("GET", "/api/state", {host, "X-Token: " + app->uiToken}));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(listenBacklog(server.port()), largest);
}

}  // namespace
}  // namespace web::testing
