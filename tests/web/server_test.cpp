#include "web/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "support/local_server.h"
#include "support/ports.h"
#include "support/wait.h"
#include "util/http_client.h"
#include "util/text.h"
#include "util/url.h"
#include "web/task_pool.h"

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
      {request("POST", "/api/start", {host()}, body), 403},
      {request("GET", "/api/state", {host(), token()}), 200},
  };
  for (const auto& s : steps) {
    ASSERT_TRUE(conn.send(s.request));
    auto a = conn.read();
    ASSERT_TRUE(a) << s.request;
    EXPECT_EQ(a->status, s.want) << s.request;
  }
}

TEST_F(LocalInterface, ErrorsAnswer400WithTheSentence) {
  server_->server().Get("/test-error",
                        guard(app_, [this](const httplib::Request& req, httplib::Response& res) {
                          reply(*app_, res, util::Error(req.get_param_value("t")));
                        }));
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
      {"\xc3\xa9t\xc3\xa9", "{\"error\":\"\xc3\xa9t\xc3\xa9.\"}"},
      {"x", R"({"error":"X."})"},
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
  auto [res, err] = client.send({"GET", server_->pageAddress() + "&ping=1", {}, {}}, 1 << 20);
  ASSERT_FALSE(err) << err->text;
  EXPECT_EQ(res.status, 200);
  EXPECT_TRUE(res.body == page());

  // Another instance's token, or none, is refused.
  auto [other, err2] =
      client.send({"GET", server_->url() + "/?k=" + app::randToken() + "&ping=1", {}, {}}, 0);
  ASSERT_FALSE(err2);
  EXPECT_EQ(other.status, 403);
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
  server_->server().Post("/test-slow", guard(app_, [&](const httplib::Request&, httplib::Response& res) {
                           std::unique_lock l(m);
                           inside++;
                           cv.notify_all();
                           cv.wait_for(l, 20s, [&] { return release; });
                           res.set_content("done", "text/plain");
                         }));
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

// A port on which another socket listens is refused with the system's
// reason, also when that socket shares its port (SO_REUSEPORT, as
// cpp-httplib's own listeners do). Port 0 gives one listener on a port that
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

TEST(TaskPoolTasks, RunsEveryTaskAndEndsIdleThreads) {
  TaskPool pool(4, 50ms);
  std::atomic<int> ran{0};
  for (int i = 0; i < 200; i++) pool.enqueue([&] { ran++; });
  // More tasks than threads wait for a thread instead of being dropped.
  waitUntil([&] { return ran == 200; });
  EXPECT_EQ(ran, 200);
  EXPECT_LE(pool.threads(), 4u);
  waitUntil([&] { return pool.threads() == 0; });
  EXPECT_EQ(pool.threads(), 0u);
  pool.enqueue([&] { ran++; });
  pool.shutdown();
  EXPECT_EQ(ran, 201);
}

TEST(TaskPoolTasks, BlockedTasksDoNotHoldUpNewOnes) {
  TaskPool pool(64, 1s);
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  for (int i = 0; i < 20; i++) pool.enqueue([open] { open.wait(); });
  std::promise<void> ran;
  auto done = ran.get_future();
  pool.enqueue([&] { ran.set_value(); });
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
  gate.set_value();
  pool.shutdown();
  EXPECT_EQ(pool.threads(), 0u);
}

}  // namespace
}  // namespace web::testing
