#pragma once
// FakeSite: a stand-in for the streaming site in tests. A real HTTP server on
// 127.0.0.1 (any free port), plain or HTTPS, that records every request and
// answers what the test set for the request's path.
//
//   testing_support::FakeSite site;  // or FakeSite site(FakeSite::Https);
//   site.answer("/api/encoder/config", {200, R"({"usable":true,"watch":"https://w/1"})"});
//   site.answer("/api/encoder/status", {401, ""});
//   site.answer("/slow", {200, "{}", "application/json", std::chrono::seconds(12)});
//   site.handle("/api/encoder/pair", [](const FakeSite::Request& r) {
//     return FakeSite::Answer{200, r.body.find("code=123456") != std::string::npos
//                                      ? R"({"token":"t1","name":"Studio"})" : R"({"error":"wrong code"})"};
//   });
//   ... point the encoder at site.url() (cfg.Server, or the "server" of a settings file) ...
//   site.waitForRequests("/api/encoder/status", 2, std::chrono::seconds(10));
//   auto got = site.requests("/api/encoder/status");  // method, path, headers, body, arrival
//
// An answer set for a path serves every method. A path with nothing set is
// answered 404 with an empty body. Headers are recorded with names and values
// as the client sent them (the server's own bookkeeping entries such as
// REMOTE_ADDR are left out).
//
// The HTTPS form uses a throwaway self-signed certificate for 127.0.0.1 made
// when the server starts (with the `openssl` command), which no verifying
// client trusts: it stands for a site with a certificate that must be refused.
//
// All members may be called from any thread while the server runs. The
// destructor stops the server and cuts every pending delay short.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "util/thread_annotations.h"

namespace httplib {
class Server;
}

namespace testing_support {

// Runs `openssl` to make a throwaway self-signed certificate for 127.0.0.1
// (cert.pem) and its key (key.pem) in `dir`; false when it fails.
bool makeCertificate(const std::string& dir);

class FakeSite {
 public:
  enum Scheme { Http, Https };

  // One request as it arrived.
  struct Request {
    std::string method;
    std::string path;                                          // without the query
    std::string query;                                         // the raw text after "?", "" when none
    std::vector<std::pair<std::string, std::string>> headers;  // as sent, sorted by name
    std::string body;
    std::chrono::steady_clock::time_point at;  // arrival

    // The first value of a header, compared without regard to letter case;
    // "" when absent.
    std::string header(const std::string& name) const;
    bool hasHeader(const std::string& name) const;
  };

  // What to answer.
  struct Answer {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    // Wait this long before answering at all.
    std::chrono::milliseconds delay{0};
    // When set: the status and headers go out at once and the body follows
    // one byte per `drip` (a site that answers but never finishes in time).
    std::chrono::milliseconds drip{0};
  };

  using Handler = std::function<Answer(const Request&)>;

  // Starts the server; aborts the test (ADD_FAILURE and no port) when it
  // cannot listen or the certificate cannot be made.
  explicit FakeSite(Scheme scheme = Http);
  ~FakeSite();
  FakeSite(const FakeSite&) = delete;
  FakeSite& operator=(const FakeSite&) = delete;

  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT", no trailing "/".
  std::string url() const;
  int port() const { return port_; }

  // Answers `answer` to every later request for `path`.
  void answer(const std::string& path, Answer answer);
  // Answers what `handler` gives for each later request for `path`; it runs
  // on the server's request thread, without the FakeSite's lock held.
  void handle(const std::string& path, Handler handler);

  // Every request so far, in arrival order; or only those for `path`.
  std::vector<Request> requests() const;
  std::vector<Request> requests(const std::string& path) const;
  // Waits until at least `count` requests for `path` arrived or `limit`
  // passed; true when they did.
  bool waitForRequests(const std::string& path, size_t count, std::chrono::milliseconds limit) const;
  // Forgets the recorded requests (the answers stay).
  void clearRequests();

 private:
  void serve(const Request& req, Answer& out);
  // Sleeps for `span` unless the server stops first; false when it stopped.
  bool sleepUnlessStopped(std::chrono::milliseconds span);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  Scheme scheme_;

  mutable util::Mutex mu_;
  mutable util::CondVar cv_;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::map<std::string, Handler> handlers_ GUARDED_BY(mu_);
  std::vector<Request> requests_ GUARDED_BY(mu_);
};

}  // namespace testing_support
