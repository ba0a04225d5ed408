/*
 * Runs a cpp-httplib server on a background thread and sends the routed methods through one
 * lambda. That lambda copies the incoming request into a Request, and serve() records it, finds
 * the handler for its path and yields the Answer that the lambda turns into a response. The mutex
 * guards the recorded requests, the handlers and the stop flag. One condition variable announces
 * both a new request and the stop, so test threads waiting for requests and server threads
 * sleeping out a delay share it. Shutdown raises the flag first, then stops the server and joins
 * the thread.
 */
#include "support/fake_site.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>

extern char** environ;

namespace testing_support {
namespace {

// The size check comes first because this form of std::equal reads as many characters from `b` as
// `a` has.
bool sameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values other than EOF, which a plain char above 127
           // can be, hence the casts.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Folds case as sameName does, so "Accept" and "accept" rank as equal and the stable sort leaves
// them in the order they came.
bool lessName(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
  });
}

// Entries that cpp-httplib adds to a request's headers itself.
bool serverBookkeeping(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

}  // namespace

// Blocks until openssl has exited. The key is written without a passphrase (-nodes), so nothing
// prompts for one.
bool makeCertificate(const std::string& dir) {
  const std::string key = dir + "/key.pem";
  const std::string cert = dir + "/cert.pem";
  std::vector<std::string> args = {"openssl",
                                   "req",
                                   "-x509",
                                   "-newkey",
                                   "ec",
                                   "-pkeyopt",
                                   "ec_paramgen_curve:prime256v1",
                                   "-nodes",
                                   "-keyout",
                                   key,
                                   "-out",
                                   cert,
                                   "-days",
                                   "1",
                                   "-subj",
                                   "/CN=127.0.0.1",
                                   "-addext",
                                   "subjectAltName=IP:127.0.0.1"};
  std::vector<char*> argv;
  // These pointers lead into the strings of `args`, which must stay unchanged until the spawn; the
  // list must end with a null pointer.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // All three standard streams go to /dev/null, so openssl neither reads the test's input nor
  // mixes its messages into the test's output.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  // A signal can interrupt the wait before the child has ended; `status` is filled in only once
  // waitpid succeeds.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string FakeSite::Request::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (sameName(k, name)) return v;
  }
  return "";
}

bool FakeSite::Request::hasHeader(const std::string& name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return sameName(h.first, name); });
}

FakeSite::FakeSite(Scheme scheme) : scheme_(scheme) {
  if (scheme == Https) {
    // mkdtemp replaces the X's in place, so this has to be a writable array, and `dir` points into
    // it.
    char tmpl[] = "/tmp/fake-site-XXXXXX";
    const char* dir = mkdtemp(tmpl);
    // A failed setup is reported to the test and leaves server_ null and port_ 0, a state the
    // destructor copes with.
    if (dir == nullptr || !makeCertificate(dir)) {
      ADD_FAILURE() << "cannot make a self-signed certificate with openssl";
      if (dir != nullptr) std::filesystem::remove_all(dir);
      return;
    }
    const std::string d = dir;
    server_ = std::make_unique<httplib::SSLServer>((d + "/cert.pem").c_str(), (d + "/key.pem").c_str());
    std::filesystem::remove_all(d);  // loaded; not needed any more
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  if (!server_->is_valid()) {
    ADD_FAILURE() << "the site stand-in cannot start";
    server_.reset();
    return;
  }
  server_->set_keep_alive_timeout(1);
  auto route = [this](const httplib::Request& in, httplib::Response& res) {
    Request req;
    req.method = in.method;
    req.path = in.path;
    const auto q = in.target.find('?');
    // For the target "/a?x=1" this gives "x=1"; "/a?" and "/a" both give an empty query.
    if (q != std::string::npos) req.query = in.target.substr(q + 1);
    for (const auto& [k, v] : in.headers) {
      if (!serverBookkeeping(k)) req.headers.emplace_back(k, v);
    }
    // Newer cpp-httplib keeps the headers unordered.
    std::stable_sort(req.headers.begin(), req.headers.end(),
                     [](const auto& x, const auto& y) { return lessName(x.first, y.first); });
    req.body = in.body;
    req.at = std::chrono::steady_clock::now();
    Answer a;
    serve(req, a);
    res.status = a.status;
    if (a.drip.count() > 0) {
      // The provider runs after this lambda has returned and `a` is gone, so it captures copies.
      const std::string body = a.body;
      const auto drip = a.drip;
      res.set_chunked_content_provider(a.contentType,
                                       [this, body, drip](size_t offset, httplib::DataSink& sink) {
                                         // `offset` counts the body bytes already sent. With the
                                         // body "{}" and a drip of 100 ms, the calls at 0 and 1
                                         // each sleep and send one byte, and the call at 2
                                         // finishes after about 200 ms.
                                         if (offset >= body.size()) {
                                           sink.done();
                                           return true;
                                         }
                                         // Returning false breaks the response off, so a long drip
                                         // does not hold up the shutdown.
                                         if (!sleepUnlessStopped(drip)) return false;
                                         return sink.write(body.data() + offset, 1);
                                       });
    } else if (!a.body.empty()) {
      res.set_content(a.body, a.contentType.c_str());
    }
  };
  // The pattern matches each path, so unknown paths also reach serve() and are recorded before
  // their 404.
  const char* any = ".*";
  server_->Get(any, route);
  server_->Post(any, route);
  server_->Put(any, route);
  server_->Patch(any, route);
  server_->Delete(any, route);
  server_->Options(any, route);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    ADD_FAILURE() << "the site stand-in cannot listen";
    server_.reset();
    port_ = 0;
    return;
  }
  httplib::Server* srv = server_.get();
  // listen_after_bind blocks until stop() is called. The constructor waits for the server to run,
  // so a client can connect as soon as it returns.
  thread_ = std::thread([srv] { srv->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeSite::~FakeSite() {
  {
    util::MutexLock l(mu_);
    // Must be set before the join below: a request thread still sleeping out its delay would
    // otherwise keep the server from finishing.
    stopping_ = true;
  }
  cv_.notifyAll();
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeSite::url() const {
  return std::string(scheme_ == Https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void FakeSite::answer(const std::string& path, Answer a) {
  // A fixed answer is a handler that ignores the request, so answer() and handle() replace each
  // other's entry for the same path.
  handle(path, [a](const Request&) { return a; });
}

void FakeSite::handle(const std::string& path, Handler handler) {
  util::MutexLock l(mu_);
  handlers_[path] = std::move(handler);
}

void FakeSite::serve(const Request& req, Answer& out) {
  // The handler is copied under the lock and called after its release, so it may itself call
  // members such as requests() or answer() without deadlock.
  Handler h;
  {
    util::MutexLock l(mu_);
    // Recording happens before the answer is made, so waitForRequests() can return while the
    // client is still waiting for its response.
    requests_.push_back(req);
    auto it = handlers_.find(req.path);
    if (it != handlers_.end()) h = it->second;
  }
  cv_.notifyAll();
  if (!h) {
    out = Answer{404, "", "text/plain"};
    return;
  }
  out = h(req);
  // The delay starts after the handler has run; when the shutdown cuts it short, a 503 replaces
  // the handler's answer.
  if (out.delay.count() > 0 && !sleepUnlessStopped(out.delay)) out = Answer{503, "", "text/plain"};
}

bool FakeSite::sleepUnlessStopped(std::chrono::milliseconds span) {
  util::MutexLock l(mu_);
  // Each new request also wakes this wait; the predicate sends it back to sleep unless the server
  // is stopping.
  return !cv_.waitFor(mu_, span, [this]() REQUIRES(mu_) { return stopping_; });
}

std::vector<FakeSite::Request> FakeSite::requests() const {
  util::MutexLock l(mu_);
  // Returns a copy, which later requests or clearRequests() do not change.
  return requests_;
}

std::vector<FakeSite::Request> FakeSite::requests(const std::string& path) const {
  util::MutexLock l(mu_);
  std::vector<Request> out;
  for (const auto& r : requests_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

bool FakeSite::waitForRequests(const std::string& path, size_t count, std::chrono::milliseconds limit) const {
  util::MutexLock l(mu_);
  return cv_.waitFor(mu_, limit, [&]() REQUIRES(mu_) {
    // Counts from the last clearRequests(), not from the server's start; a `count` of 0 is met at
    // once.
    return static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(),
                                             [&](const Request& r) { return r.path == path; })) >= count;
  });
}

void FakeSite::clearRequests() {
  util::MutexLock l(mu_);
  requests_.clear();
}

}  // namespace testing_support
