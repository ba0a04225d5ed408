#include "web/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "app/instance_proof.h"
#include "util/fd.h"
#include "util/json.h"
#include "util/text.h"
#include "util/thread_annotations.h"
#include "util/url.h"
#include "web/connections.h"
#include "web/routes.h"
#include "web/task_pool.h"

namespace web {

extern const unsigned char kPageBytes[];
extern const std::size_t kPageSize;

namespace {

using httplib::Request;
using httplib::Response;

constexpr const char* kPlainText = "text/plain; charset=utf-8";

// Server limits. A browser keeps up to six connections per host open and an
// action may hold its request for 20 s, so connections get threads of their
// own. At most Server::kMaxConnections are open; the threads beyond them
// serve connections that are being closed, so that a new connection never
// waits for a thread.
constexpr std::size_t kMaxConnectionThreads = 128;
static_assert(kMaxConnectionThreads > Server::kMaxConnections);
constexpr std::chrono::seconds kIdleThreadLife{30};

// Plain-text answers carry nosniff so that a browser never reads them as
// anything else.
void plainText(Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(text + "\n", kPlainText);
}

void notFound(Response& res) { plainText(res, 404, "404 page not found"); }

// Splits "host:port" the way URL hosts are split: "[::1]:80" gives "::1", and
// a host without a port, or one that cannot be split, gives nothing.
std::optional<std::string_view> hostOf(std::string_view hostport) {
  const size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  size_t from = 0;   // no '[' from here on
  size_t after = 0;  // no ']' from here on
  if (hostport[0] == '[') {
    const size_t end = hostport.find(']');
    if (end == std::string_view::npos || end + 1 != colon) return std::nullopt;
    host = hostport.substr(1, end - 1);
    from = 1;
    after = end + 1;
  } else {
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (hostport.find('[', from) != std::string_view::npos) return std::nullopt;
  if (hostport.find(']', after) != std::string_view::npos) return std::nullopt;
  return host;
}

bool admitted(const app::App& app, const Request& req) {
  // Exactly one Host header: two could name different hosts to us and to a proxy.
  if (req.get_header_value_count("Host") != 1) return false;
  const std::string hostHeader = req.get_header_value("Host");
  const auto host = hostOf(hostHeader);
  if (!host || (*host != "127.0.0.1" && *host != "localhost")) return false;
  std::string offered = req.get_header_value("X-Token");
  if (offered.empty()) {
    offered = util::formValue(util::parseForm(rawQuery(req)), "k").value_or("");
  }
  return util::constantTimeEquals(offered, app.uiToken);
}

void pageRoute(const Request&, Response& res) {
  res.set_content(reinterpret_cast<const char*>(kPageBytes), kPageSize, "text/html; charset=utf-8");
}

void pictureRoute(const app::App& app, Response& res) {
  app::Picture picture;
  {
    util::MutexLock lock(app.mu);
    picture = app.frame;
  }
  if (!picture) {
    notFound(res);
    return;
  }
  // The stored bytes are written as they are: a stored picture never changes.
  res.set_content_provider(picture->size(), "image/jpeg",
                           [picture](size_t offset, size_t length, httplib::DataSink& sink) {
                             return sink.write(picture->data() + offset, length);
                           });
}

std::string patternOf(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// The router's answer for a request that no route takes: 405 with the
// methods allowed when the path is known, else 404.
void routeMiss(const std::vector<Route>& routes, const Request& req, Response& res) {
  std::vector<std::string> allowed;
  for (const auto& r : routes) {
    if (r.path != req.path) continue;
    allowed.push_back(r.method);
    if (r.method == "GET") allowed.emplace_back("HEAD");
  }
  if (allowed.empty()) {
    notFound(res);
    return;
  }
  res.set_header("Allow", util::join(allowed, ", "));
  plainText(res, 405, "Method Not Allowed");
}

// Lets a bound address be bound again while old connections linger in
// TIME_WAIT, but never shares a port with a listening socket.
void reuseAddressOnly(socket_t sock) {
  int yes = 1;
  (void)::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

// The tasks of one serving: as it ends, connections that wait for a request
// are closed at once instead of at their deadline.
class ConnectionPool : public TaskPool {
 public:
  explicit ConnectionPool(ConnectionTable& table)
      : TaskPool(kMaxConnectionThreads,
                 std::chrono::duration_cast<std::chrono::milliseconds>(kIdleThreadLife)),
        table_(table) {
    table_.serve();
  }
  void shutdown() override {
    table_.closeAll();
    TaskPool::shutdown();
  }

 private:
  ConnectionTable& table_;
};

}  // namespace

// The library listens with a backlog of five, which a browser opening its
// connections at once overflows (each overflow costs the client a second
// before it tries again); the backlog is widened as serving starts, when the
// socket listens and nothing has been accepted yet.
Server::Server() : connections_(std::make_unique<ConnectionTable>(kMaxConnections)) {
  set_socket_options(reuseAddressOnly);
  // The connections (connections.cpp) keep to these as well.
  set_keep_alive_max_count(kKeepAliveRequests);
  set_payload_max_length(kMaxBody);
  set_write_timeout(kWriteTime);
  new_task_queue = [this] {
    widenBacklog(SOMAXCONN);
    return new ConnectionPool(*connections_);
  };
}

Server::~Server() = default;

std::size_t Server::openConnections() const { return connections_->size(); }

util::Result<int> Server::listenLoopback(int port) {
  auto failure = [port](int err) {
    return util::Error(
        util::format("listen tcp 127.0.0.1:%d: %s", port, util::toLower(std::strerror(err)).c_str()));
  };
#if defined(SOCK_CLOEXEC)
  util::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
#else
  util::Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
  if (fd) (void)::fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
#endif
  if (!fd) return failure(errno);
  reuseAddressOnly(fd.get());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  socklen_t len = sizeof addr;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), SOMAXCONN) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int err = errno;
    return failure(err);
  }
  listenOn(std::move(fd));
  return static_cast<int>(ntohs(addr.sin_port));
}

std::string errorSentence(std::string_view text) {
  std::string out(text);
  // The first code point in title case, as a sentence begins ("ǆ" gives "ǅ",
  // not "Ǆ"), by Unicode's own one-to-one mapping, so that neither the
  // process's locale nor the system's tables change the answer. A first
  // byte that does not start valid UTF-8 stays as it is.
  int32_t next = 0;
  UChar32 first = U_SENTINEL;
  U8_NEXT(out.data(), next, static_cast<int32_t>(std::min<size_t>(out.size(), U8_MAX_LENGTH)), first);
  if (first >= 0) {
    const UChar32 title = u_totitle(first);
    char bytes[U8_MAX_LENGTH];
    int32_t length = 0;
    UBool failed = false;
    U8_APPEND(bytes, length, U8_MAX_LENGTH, title, failed);
    if (title != first && !failed)
      out.replace(0, static_cast<size_t>(next), bytes, static_cast<size_t>(length));
  }
  out.push_back('.');
  return out;
}

void reply(const app::App& app, Response& res, const util::Status& err) {
  if (err) {
    util::JsonWriter w;
    w.beginObject().key("error").value(errorSentence(err->text)).endObject();
    res.status = 400;
    res.set_content(w.str() + "\n", "application/json");
    return;
  }
  res.status = 200;
  res.set_content(app::stateJson(app.Snapshot()) + "\n", "application/json");
}

httplib::Server::Handler guard(std::shared_ptr<app::App> app, httplib::Server::Handler inner) {
  return [app = std::move(app), inner = std::move(inner)](const Request& req, Response& res) {
    if (!admitted(*app, req)) {
      plainText(res, 403, "open the encoder from its own window");
      return;
    }
    res.set_header("Cache-Control", "no-store");
    inner(req, res);
  };
}

std::unique_ptr<Server> handler(std::shared_ptr<app::App> app) {
  auto routes = std::make_shared<std::vector<Route>>();
  routes->push_back({"GET", "/", pageRoute});
  routes->push_back({"GET", "/api/state",
                     [a = app.get()](const Request&, Response& res) { reply(*a, res, std::nullopt); }});
  for (auto& r : actionRoutes(app)) routes->push_back(std::move(r));
  routes->push_back(
      {"GET", "/preview.jpg", [a = app.get()](const Request&, Response& res) { pictureRoute(*a, res); }});

  auto srv = std::make_unique<Server>();
  // Routes match the exact path; a GET route answers HEAD too (without the body).
  for (const auto& r : *routes) {
    auto guarded = guard(app, r.handle);
    if (r.method == "GET") {
      srv->Get(patternOf(r.path), guarded);
    } else {
      srv->Post(patternOf(r.path), guarded);
    }
  }
  // A second start's challenge (app/instance_proof.h): unguarded, as the
  // asking start does not send the token.
  srv->Get(patternOf(std::string(app::kInstancePath)), [a = app.get()](const Request& req, Response& res) {
    const auto proof = app::instanceProof(a->uiToken, formField(req, app::kChallengeField));
    res.set_header("Cache-Control", "no-store");
    plainText(res, proof ? 200 : 400, proof.value_or("a challenge of 32 hexadecimal characters is needed"));
  });
  using Handled = httplib::Server::HandlerResponse;
  // Answers are whole, and a request without Content-Length or
  // Transfer-Encoding has no body: the connections settle that as each
  // request's head is read (connections.cpp).
  srv->set_pre_routing_handler([routes](const Request& req, Response& res) -> Handled {
    // Methods that the server would not route at all get the router's answer.
    static const char* const kRouted[] = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
    for (const char* m : kRouted) {
      if (req.method == m) return Handled::Unhandled;
    }
    routeMiss(*routes, req, res);
    return Handled::Handled;
  });
  // A request that matched no route reaches here as a 404 without a body,
  // after its body was read; the router fills a request's matches only when
  // a route takes it (and every route's 404 has a body).
  srv->set_error_handler(
      httplib::Server::HandlerWithResponse([routes](const Request& req, Response& res) -> Handled {
        if (res.status != 404 || !res.body.empty() || !req.matches.empty()) {
          return Handled::Unhandled;
        }
        routeMiss(*routes, req, res);
        return Handled::Handled;
      }));

  // Reads are timed by the server itself (Server::kRequestTime); the
  // library's keep-alive time only goes out in the answers' Keep-Alive.
  srv->set_keep_alive_timeout(Server::kRequestTime.count());
  srv->set_tcp_nodelay(true);
  return srv;
}

}  // namespace web
