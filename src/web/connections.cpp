// The server's listening socket and its connections, on Boost.Beast and
// Asio: one thread (serve()) accepts, reads the requests and writes the
// answers of every connection; the handlers of Slow routes run on threads of
// their own and hand their answers back to it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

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
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "util/fd.h"
#include "util/text.h"
#include "web/exchange.h"
#include "web/server.h"

namespace web {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

class Session;

}  // namespace

// What serving needs beside the routes: the I/O context, the listening
// socket and the table of open connections. The table is touched on the
// I/O thread alone; `count` and `stopping` are read from any thread.
struct Server::Serving {
  explicit Serving(const std::vector<Route>& r) : routes(r) {}

  void accept();
  void accepted(tcp::socket sock);
  // Adds `s` to the open connections; at the bound, first closes one that
  // waits for its request (of those that never showed the page token the
  // one waiting longest, else the longest waiting of all). False when every
  // open one is busy (and `s` is not added).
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
  Session(Server::Serving& serving, tcp::socket sock)
      : serving_(serving), exchange_(serving.routes), stream_(std::move(sock)) {}
  ~Session() { serving_.leave(*this); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Begins to wait for the first request.
  void start() { waitForRequest(); }

  // Closed by the table: a read under way ends at once, and the session with it.
  void close() {
    closed_ = true;
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
    serving_.leave(*this);
  }

  // Waiting for bytes of a request (its head, or a body that has not all
  // arrived), since `since()`: the table may close it. Not while its request
  // is handled or answered.
  bool waiting() const { return waiting_ && !closed_; }
  Clock::time_point since() const { return since_; }
  // Some request on it carried the page token.
  bool trusted() const { return exchange_.trusted(); }

  std::list<Session*>::iterator place;  // in the table, while listed
  bool listed = false;

 private:
  void waitForRequest() {
    if (serving_.stopping) return close();
    since_ = Clock::now();
    waiting_ = true;
    stream_.expires_at(since_ + Server::kRequestTime);
    http::async_read_header(stream_, buffer_, exchange_.begin(),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (!self->closed_) self->step(self->exchange_.headRead(ec));
                            });
  }

  void step(Next next) {
    switch (next) {
      case Next::ReadBody:
        http::async_read(stream_, buffer_, exchange_.parser(),
                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
                           if (!self->closed_) self->step(self->exchange_.bodyRead(ec));
                         });
        return;
      case Next::ContinueBody:
        asio::async_write(stream_, asio::buffer(Exchange::kContinue.data(), Exchange::kContinue.size()),
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                            if (self->closed_) return;
                            if (ec) return self->close();
                            self->step(Next::ReadBody);
                          });
        return;
      case Next::Handle: return handle();
      case Next::Write: return write();
      case Next::Close: return close();
    }
  }

  // The request is whole: its route runs here (Prompt) or on a thread of
  // its own (Slow), and its answer is written here.
  void handle() {
    waiting_ = false;
    stream_.expires_never();
    const Route& route = exchange_.route();
    auto req = std::make_shared<const Request>(exchange_.request());
    if (route.pace == Pace::Prompt) {
      Response res;
      runRoute(route, *req, res);
      exchange_.answer(std::move(res));
      return write();
    }
    auto work = asio::make_work_guard(serving_.ioc);
    std::thread([self = shared_from_this(), &route, req, work = std::move(work)]() mutable {
      Response res;
      runRoute(route, *req, res);
      auto& ioc = self->serving_.ioc;
      // The session goes back to the I/O thread with the answer: this
      // thread touches nothing of the server after the post.
      asio::post(ioc, [s = std::move(self), res = std::move(res)]() mutable {
        if (s->closed_) return;
        s->exchange_.answer(std::move(res));
        s->write();
      });
      work.reset();
    }).detach();
  }

  void write() {
    waiting_ = false;
    stream_.expires_after(Server::kWriteTime);
    http::async_write(stream_, exchange_.out(serving_.stopping),
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        if (self->closed_) return;
                        if (ec || !self->exchange_.keep()) return self->close();
                        self->waitForRequest();
                      });
  }

  Server::Serving& serving_;
  Exchange exchange_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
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
    // Of the connections that wait, one that never showed the page token
    // goes first, the one waiting longest of them.
    Session* longest = nullptr;
    for (Session* e : open) {
      if (!e->waiting()) continue;
      if (!longest || (e->trusted() == longest->trusted() ? e->since() < longest->since() : !e->trusted())) {
        longest = e;
      }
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
