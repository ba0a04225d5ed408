// The server's listening socket and its connections, on Boost.Beast and
// Asio: one thread (serve()) accepts, reads the requests and writes the
// answers of every connection; the handlers of Slow routes run on threads of
// their own and hand their answers back to it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "util/fd.h"
#include "util/text.h"
#include "web/routes.h"
#include "web/server.h"

namespace web {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

class Session;

std::string text(beast::string_view s) { return std::string(s.data(), s.size()); }
beast::string_view view(std::string_view s) { return beast::string_view(s.data(), s.size()); }

// The value of a hexadecimal digit, or -1.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The target's path, before its query, with each %XX decoded (a "%" without
// two hexadecimal digits stays as it is, and "+" is a plus in a path).
std::string pathOf(std::string_view target) {
  target = target.substr(0, target.find('?'));
  std::string out;
  out.reserve(target.size());
  for (size_t i = 0; i < target.size(); i++) {
    if (target[i] == '%' && i + 2 < target.size() && hexValue(target[i + 1]) >= 0 &&
        hexValue(target[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(target[i + 1]) * 16 + hexValue(target[i + 2])));
      i += 2;
    } else {
      out.push_back(target[i]);
    }
  }
  return out;
}

// Methods whose requests carry content: their bodies are read in any
// framing. Another method's body (a GET's, a PROPFIND's) is read only when
// one Content-Length gives its size.
bool bodyMethod(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

}  // namespace

// What serving needs beside the routes: the I/O context, the listening
// socket and the table of open connections. The table is touched on the
// I/O thread alone; `count` and `stopping` are read from any thread.
struct Server::Serving {
  explicit Serving(const std::vector<Route>& r) : routes(r) {}

  void accept();
  void accepted(tcp::socket sock);
  // Adds `s` to the open connections, closing the one that waited longest
  // when the bound is passed; false when every open one is busy (and `s` is
  // not added).
  bool admit(Session& s);
  void leave(Session& s);
  void closeWaiting();

  const std::vector<Route>& routes;
  // Declared before the I/O context, so that the sessions its pending work
  // still holds leave a table that exists.
  std::list<Session*> open;
  std::atomic<std::size_t> count{0};
  std::atomic<bool> stopping{false};
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  asio::steady_timer retry{ioc};  // after a failed accept
};

namespace {

// One connection: reads its requests one after the other, has each one
// handled and writes its answer. Runs on the I/O thread, but for the
// handlers of Slow routes.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server::Serving& serving, tcp::socket sock) : serving_(serving), stream_(std::move(sock)) {}
  ~Session() { serving_.leave(*this); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Begins to wait for the first request.
  void start() { waitForRequest(); }

  // Closed by the table: a read under way ends at once, and the session with it.
  void close() {
    closed_ = true;
    shut();
  }

  // Waiting for bytes of a request (its head, or a body that has not all
  // arrived), since `since()`: the table may close it. Not while its request
  // is handled or answered.
  bool waiting() const { return waiting_ && !closed_; }
  Clock::time_point since() const { return since_; }

  std::list<Session*>::iterator place;  // in the table, while listed
  bool listed = false;

 private:
  void waitForRequest() {
    if (serving_.stopping) return close();
    since_ = Clock::now();
    waiting_ = true;
    stream_.expires_at(since_ + Server::kRequestTime);
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(Server::kMaxHead));
    // The body's size is judged once the route is known (onHead).
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHead(ec); });
  }

  void onHead(beast::error_code ec) {
    if (closed_) return;
    if (ec) return failed(ec);
    const auto& head = parser_->get();
    method_ = text(head.method_string());
    miss_ = Response{};
    route_ = findRoute(serving_.routes, method_, pathOf(text(head.target())), miss_);
    // A request framed by two Content-Length fields (of one value, or the
    // parser would have refused it) may be framed otherwise by a proxy on
    // its way: its connection ends after the answer.
    const bool lengthTwice = head.count(http::field::content_length) > 1;
    keepAfter_ = !lengthTwice;
    const auto length = parser_->content_length();
    const bool tooLong = length && *length > Server::kMaxBody;
    if (route_ && tooLong) return tooLarge();
    // A body that is not read cannot be read past: the answer goes out at
    // once and the connection ends after it.
    if (!route_ && (tooLong || (parser_->chunked() && !bodyMethod(method_)) || lengthTwice)) {
      keepAfter_ = false;
      return handle();
    }
    if (parser_->is_done()) return handle();
    parser_->body_limit(Server::kMaxBody);
    if (util::toLower(text(head[http::field::expect])) == "100-continue" && head.version() >= 11) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = shared_from_this()](beast::error_code e, std::size_t) {
                          if (self->closed_) return;
                          if (e) return self->failed(e);
                          self->readBody();
                        });
      return;
    }
    readBody();
  }

  void readBody() {
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onBody(ec); });
  }

  void onBody(beast::error_code ec) {
    if (closed_) return;
    if (ec == http::error::body_limit) {
      if (route_) return tooLarge();
      keepAfter_ = false;
      return handle();
    }
    if (ec) return failed(ec);
    handle();
  }

  // A read that ended without a whole request: a request that HTTP cannot
  // read is answered 400; a connection that ended, missed its time or sent
  // too long a head is closed without an answer.
  void failed(beast::error_code ec) {
    const bool unread = ec == http::error::end_of_stream || ec == http::error::partial_message ||
                        ec == http::error::header_limit || ec == http::error::buffer_overflow;
    if (ec.category() != http::make_error_code(http::error::bad_method).category() || unread) {
      return close();
    }
    waiting_ = false;
    Response res;
    res.status = 400;
    send(std::move(res), /*keep=*/false, /*head=*/false);
  }

  void tooLarge() {
    waiting_ = false;
    Response res;
    plainText(res, 413, "Payload Too Large");
    send(std::move(res), /*keep=*/false, /*head=*/false);
  }

  // The request is whole: the router's answer, or its route's, on this
  // thread or on one of the route's own.
  void handle() {
    waiting_ = false;
    stream_.expires_never();
    const bool head = method_ == "HEAD";
    const bool keep = keepAfter_ && parser_->keep_alive();
    if (!route_) return send(std::move(miss_), keep, head);

    auto req = std::make_shared<Request>();
    auto& m = parser_->get();
    req->method = method_;
    req->target = text(m.target());
    req->path = pathOf(req->target);
    for (const auto& f : m) req->headers.emplace_back(text(f.name_string()), text(f.value()));
    req->body = std::move(m.body());
    const Route* route = route_;
    if (route->pace == Pace::Prompt) {
      Response res;
      run(*route, *req, res);
      return send(std::move(res), keep, head);
    }
    auto work = asio::make_work_guard(serving_.ioc);
    std::thread([self = shared_from_this(), route, req, keep, head, work = std::move(work)]() mutable {
      Response res;
      run(*route, *req, res);
      auto& ioc = self->serving_.ioc;
      // The session goes back to the I/O thread with the answer: this
      // thread touches nothing of the server after the post.
      asio::post(ioc, [s = std::move(self), res = std::move(res), keep, head]() mutable {
        s->send(std::move(res), keep, head);
      });
      work.reset();
    }).detach();
  }

  static void run(const Route& route, const Request& req, Response& res) {
    try {
      route.handle(req, res);
    } catch (const std::exception&) {
      res = Response{};
      plainText(res, 500, "Internal Server Error");
    }
  }

  // Writes `res`; the connection then waits for its next request when
  // `keep`, else ends. A HEAD answer has the fields of the whole answer and
  // no body.
  void send(Response res, bool keep, bool head) {
    if (closed_) return;
    keep = keep && !serving_.stopping && ++requests_ < Server::kKeepAliveRequests;
    keep_ = keep;
    res.setHeader("Content-Length", std::to_string(res.body.size()));
    if (keep) {
      res.setHeader("Keep-Alive", util::format("timeout=%lld, max=%zu",
                                               static_cast<long long>(Server::kRequestTime.count()),
                                               Server::kKeepAliveRequests));
    } else {
      res.setHeader("Connection", "close");
    }
    out_.emplace();
    out_->version(11);
    out_->result(static_cast<unsigned>(res.status));
    for (const auto& [name, value] : res.headers) out_->insert(view(name), view(value));
    if (!head) out_->body() = std::move(res.body);
    stream_.expires_after(Server::kWriteTime);
    http::async_write(stream_, *out_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->out_.reset();
      if (self->closed_) return;
      if (ec || !self->keep_) return self->close();
      self->waitForRequest();
    });
  }

  void shut() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
    serving_.leave(*this);
  }

  Server::Serving& serving_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::response<http::string_body>> out_;
  std::string method_;
  const Route* route_ = nullptr;
  Response miss_;
  bool keepAfter_ = true;  // the request lets the connection go on after its answer
  bool keep_ = true;       // the answer being written does
  std::size_t requests_ = 0;
  Clock::time_point since_;
  bool waiting_ = false;
  bool closed_ = false;
};

constexpr int kAcceptRetryMs = 100;

}  // namespace

void Server::Serving::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket sock) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors, say: try again a little later.
      retry.expires_after(std::chrono::milliseconds(kAcceptRetryMs));
      retry.async_wait([this](beast::error_code e) {
        if (!e) accept();
      });
      return;
    }
    accepted(std::move(sock));
    accept();
  });
}

void Server::Serving::accepted(tcp::socket sock) {
  beast::error_code ignored;
  // Children never inherit a connection; an answer's head and body go out
  // without waiting for the client's acknowledgement of the head.
  (void)::fcntl(sock.native_handle(), F_SETFD, FD_CLOEXEC);
  sock.set_option(tcp::no_delay(true), ignored);
  auto s = std::make_shared<Session>(*this, std::move(sock));
  if (stopping || !admit(*s)) {
    s->close();
    return;
  }
  s->start();
}

bool Server::Serving::admit(Session& s) {
  if (open.size() >= kMaxConnections) {
    Session* longest = nullptr;
    for (Session* e : open) {
      if (e->waiting() && (!longest || e->since() < longest->since())) longest = e;
    }
    if (!longest) return false;
    longest->close();
  }
  s.place = open.insert(open.end(), &s);
  s.listed = true;
  count = open.size();
  return true;
}

void Server::Serving::leave(Session& s) {
  if (!s.listed) return;
  open.erase(s.place);
  s.listed = false;
  count = open.size();
}

void Server::Serving::closeWaiting() {
  std::vector<Session*> waiting;
  for (Session* e : open) {
    if (e->waiting()) waiting.push_back(e);
  }
  for (Session* e : waiting) e->close();
}

Server::Server() : serving_(std::make_unique<Serving>(routes_)) {}

Server::~Server() = default;

std::size_t Server::openConnections() const { return serving_->count; }

void Server::serve() {
  Serving& s = *serving_;
  if (s.stopping || !s.acceptor.is_open()) return;
  s.accept();
  s.ioc.run();
}

void Server::stop() {
  Serving& s = *serving_;
  s.stopping = true;
  asio::post(s.ioc, [&s] {
    beast::error_code ignored;
    s.acceptor.close(ignored);
    s.retry.cancel();
    s.closeWaiting();
  });
}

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
  // Lets a bound address be bound again while old connections linger in
  // TIME_WAIT, but never shares a port with a listening socket.
  int yes = 1;
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  socklen_t len = sizeof addr;
  // The largest backlog: a browser opens its connections at once, and each
  // that overflows the backlog costs it a second before it tries again.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), SOMAXCONN) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int err = errno;
    return failure(err);
  }
  beast::error_code ec;
  serving_->acceptor.close(ec);
  serving_->acceptor.assign(tcp::v4(), fd.get(), ec);
  if (ec) return util::Error("listen tcp 127.0.0.1:" + std::to_string(port) + ": " + ec.message());
  (void)fd.release();
  return static_cast<int>(ntohs(addr.sin_port));
}

}  // namespace web
