#include "web/connections.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "web/server.h"

namespace web {

ConnectionTable::ConnectionTable(std::size_t maxOpen) : maxOpen_(maxOpen > 0 ? maxOpen : 1) {}

void ConnectionTable::closeLocked(ConnectionEntry& c) {
  c.closed = true;
  (void)::shutdown(c.fd, SHUT_RDWR);
  open_.erase(std::remove(open_.begin(), open_.end(), &c), open_.end());
}

bool ConnectionTable::admit(ConnectionEntry& c) {
  util::MutexLock lock(mu_);
  if (stopping_) return false;
  c.since = ConnectionClock::now();
  c.idle = true;
  c.closed = false;
  open_.push_back(&c);
  if (open_.size() <= maxOpen_) return true;
  ConnectionEntry* longest = nullptr;
  for (ConnectionEntry* e : open_) {
    if (e->idle && (!longest || e->since < longest->since)) longest = e;
  }
  if (longest == &c || !longest) {
    open_.pop_back();
    return false;
  }
  closeLocked(*longest);
  return true;
}

void ConnectionTable::leave(ConnectionEntry& c) {
  util::MutexLock lock(mu_);
  open_.erase(std::remove(open_.begin(), open_.end(), &c), open_.end());
}

bool ConnectionTable::waitForRequest(ConnectionEntry& c, ConnectionClock::time_point since) {
  util::MutexLock lock(mu_);
  if (c.closed) return false;
  if (stopping_) {
    closeLocked(c);
    return false;
  }
  c.since = since;
  c.idle = true;
  return true;
}

bool ConnectionTable::setIdle(ConnectionEntry& c, bool idle) {
  util::MutexLock lock(mu_);
  if (c.closed) return false;
  c.idle = idle;
  return true;
}

bool ConnectionTable::open(const ConnectionEntry& c) {
  util::MutexLock lock(mu_);
  return !c.closed;
}

void ConnectionTable::closeAll() {
  util::MutexLock lock(mu_);
  stopping_ = true;
  std::vector<ConnectionEntry*> idle;
  for (ConnectionEntry* e : open_) {
    if (e->idle) idle.push_back(e);
  }
  for (ConnectionEntry* e : idle) closeLocked(*e);
}

void ConnectionTable::serve() {
  util::MutexLock lock(mu_);
  stopping_ = false;
}

std::size_t ConnectionTable::size() {
  util::MutexLock lock(mu_);
  return open_.size();
}

namespace {

constexpr int kNoSignal =
#if defined(MSG_NOSIGNAL)
    MSG_NOSIGNAL;
#else
    0;  // SO_NOSIGPIPE is set on the socket instead
#endif

// Milliseconds from now until `until` for poll(), rounded up; 0 once passed.
int msUntil(ConnectionClock::time_point until) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - ConnectionClock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

// The methods that the HTTP library reads; it refuses a request with any
// other before our routing sees it.
bool libraryMethod(std::string_view m) {
  static constexpr std::string_view kKnown[] = {"GET",     "HEAD",    "POST",  "PUT",   "DELETE",
                                                "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"};
  return std::find(std::begin(kKnown), std::end(kKnown), m) != std::end(kKnown);
}

// A method as HTTP defines it: a token of letters, digits and !#$%&'*+-.^_`|~.
bool methodToken(std::string_view m) {
  if (m.empty()) return false;
  for (const char c : m) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// One connection's bytes as the HTTP library reads and writes them. Each
// request, its head and body, must arrive before a deadline set when the
// connection begins to wait for it; a head may not exceed a size. Once a
// read has failed for either, or the table closed the connection, reads and
// writes fail, so that the connection ends without an answer. Bytes that
// follow a request stay buffered for the next one.
//
// A request line with a method that the library does not read reaches it
// with GET in its place, and the request gets its own method back once its
// head is read (restoreMethod), so that the router answers it.
class ConnectionStream : public httplib::Stream {
 public:
  ConnectionStream(ConnectionTable& table, ConnectionEntry& entry, std::chrono::milliseconds requestTime,
                   std::size_t maxHead, std::chrono::microseconds writeTime)
      : table_(table), entry_(entry), requestTime_(requestTime), maxHead_(maxHead), writeTime_(writeTime) {}

  // Begins to wait for the next request; false when the connection was
  // closed meanwhile.
  bool nextRequest() {
    const auto now = ConnectionClock::now();
    deadline_ = now + requestTime_;
    inHead_ = true;
    headBytes_ = 0;
    bodyBytes_ = 0;
    lineChecked_ = false;
    method_.clear();
    return table_.waitForRequest(entry_, now);
  }

  // The head has been read: the request is handled from here on, with the
  // method that its client sent.
  void headRead(httplib::Request& req) {
    inHead_ = false;
    if (!method_.empty()) req.method = method_;
    if (!table_.setIdle(entry_, false)) failed_ = true;
  }

  // True once a read missed the deadline or the head size, or the
  // connection was closed: it ends without an answer.
  bool failed() const { return failed_; }

  // Bytes of the present request read after its head.
  std::uint64_t bodyBytes() const { return bodyBytes_; }

  // Reads and drops `n` bytes of the present request; false when they did
  // not arrive in time.
  bool skip(std::uint64_t n) {
    char scratch[4096];
    while (n > 0) {
      const ssize_t got = read(scratch, static_cast<size_t>(std::min<std::uint64_t>(n, sizeof scratch)));
      if (got <= 0) return false;
      n -= static_cast<std::uint64_t>(got);
    }
    return true;
  }

  bool is_readable() const override {
    if (failed_) return false;
    if (pos_ < buf_.size()) return true;
    pollfd p{entry_.fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

  bool is_writable() const override {
    if (failed_) return false;
    pollfd p{entry_.fd, POLLOUT, 0};
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(writeTime_).count();
    return ::poll(&p, 1, static_cast<int>(ms)) > 0 && (p.revents & POLLOUT);
  }

  ssize_t read(char* ptr, size_t size) override {
    if (failed_) return -1;
    if (!lineChecked_) {
      const ssize_t got = checkMethod();
      if (got <= 0) return got;
      lineChecked_ = true;
    }
    if (pos_ == buf_.size()) {
      const ssize_t got = more();
      if (got <= 0) return got;
    }
    size_t n = std::min(size, buf_.size() - pos_);
    if (inHead_) {
      if (headBytes_ >= maxHead_) {
        failed_ = true;
        return -1;
      }
      n = std::min(n, maxHead_ - headBytes_);
      headBytes_ += n;
    } else {
      bodyBytes_ += n;
    }
    std::memcpy(ptr, buf_.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    for (;;) {
      if (failed_ || !is_writable()) return -1;
      const ssize_t n = ::send(entry_.fd, ptr, size, MSG_DONTWAIT | kNoSignal);
      if (n >= 0) return n;
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(entry_.fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) describe(addr, ip, port);
  }

  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(entry_.fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) describe(addr, ip, port);
  }

  socket_t socket() const override { return entry_.fd; }

 private:
  static void describe(const sockaddr_storage& addr, std::string& ip, int& port) {
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
      const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
      if (::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text)) ip = text;
      port = ntohs(in.sin_port);
    } else if (addr.ss_family == AF_INET6) {
      const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr);
      if (::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text)) ip = text;
      port = ntohs(in6.sin6_port);
    }
  }

  // Before the library reads a request line: waits until the method and the
  // space after it have arrived (or the line has ended, or the head's size is
  // reached) and puts GET in place of a method that the library would
  // refuse. Gives what more() gives, 1 when the line may be read.
  ssize_t checkMethod() {
    size_t space;
    for (;;) {
      const std::string_view waiting(buf_.data() + pos_, buf_.size() - pos_);
      space = waiting.find_first_of(" \n");
      if (space != std::string_view::npos || waiting.size() >= maxHead_) break;
      const ssize_t got = more();
      if (got <= 0) return got;
    }
    if (space == std::string_view::npos || buf_[pos_ + space] != ' ') return 1;
    const std::string_view method(buf_.data() + pos_, space);
    if (!methodToken(method) || libraryMethod(method)) return 1;
    method_ = method;
    buf_.replace(pos_, space, "GET");
    return 1;
  }

  // Appends what has arrived to the buffer (dropping what was read before),
  // waiting for it until the deadline: the number of bytes, 0 at the end of
  // the stream, -1 on failure.
  ssize_t more() {
    buf_.erase(0, pos_);
    pos_ = 0;
    const size_t had = buf_.size();
    buf_.resize(had + kChunk);
    for (;;) {
      const ssize_t n = ::recv(entry_.fd, buf_.data() + had, kChunk, MSG_DONTWAIT);
      if (n >= 0) {
        buf_.resize(had + static_cast<size_t>(n));
        return n;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) break;
      const int ms = msUntil(deadline_);
      if (ms == 0) break;
      // While a body is awaited, the connection is idle as well.
      if (!inHead_ && !table_.setIdle(entry_, true)) break;
      pollfd p{entry_.fd, POLLIN, 0};
      (void)::poll(&p, 1, ms);
      if (!(inHead_ ? table_.open(entry_) : table_.setIdle(entry_, false))) break;
    }
    buf_.resize(had);
    failed_ = true;
    return -1;
  }

  static constexpr size_t kChunk = 16 * 1024;

  ConnectionTable& table_;
  ConnectionEntry& entry_;
  const std::chrono::milliseconds requestTime_;
  const std::size_t maxHead_;
  const std::chrono::microseconds writeTime_;
  ConnectionClock::time_point deadline_;
  std::string buf_;
  size_t pos_ = 0;
  bool inHead_ = true;
  size_t headBytes_ = 0;
  std::uint64_t bodyBytes_ = 0;
  bool lineChecked_ = false;  // checkMethod() has seen this request's line
  std::string method_;        // as sent, when GET stands in for it
  bool failed_ = false;
};

// How the request's head frames its body.
struct BodyFraming {
  bool chunked = false;                 // Transfer-Encoding given
  std::optional<std::uint64_t> length;  // Content-Length, when one plain number
};

BodyFraming framingOf(const httplib::Request& req) {
  BodyFraming f;
  f.chunked = req.has_header("Transfer-Encoding");
  if (req.get_header_value_count("Content-Length") == 1) {
    const std::string v = req.get_header_value("Content-Length");
    std::uint64_t n = 0;
    const auto [end, err] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (err == std::errc() && end == v.data() + v.size() && !v.empty()) f.length = n;
  } else if (!req.has_header("Content-Length")) {
    f.length = 0;
  }
  return f;
}

// Settles a request once its head is read, before it is routed. Answers are
// whole: partial content is never offered, whatever Range asks for. A request
// without Content-Length or Transfer-Encoding has no body; the library would
// otherwise read on until the client closes.
void settleRequest(httplib::Request& req) {
  req.ranges.clear();
  if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) {
    req.headers.emplace("Content-Length", "0");
  }
}

}  // namespace

// The library hands each accepted connection to this step, on a task of its
// own. Requests are read through ConnectionStream and answered by the
// library's request handling (answerRequest), so that routing, guards and
// answers stay the library's.
//
// An answer may leave its request's body unread (a request refused before
// its body is read, or a body on a method that has none). The rest of a body
// of known length within the body limit is then read and dropped, so that
// the next request is read from where it begins; after any other unread
// body the connection is closed.
bool Server::serveConnection(socket_t sock) {
  int yes = 1;
  // An answer goes out in two writes, head and body; without this the body
  // would wait for the client's delayed acknowledgement of the head.
  (void)::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
#if !defined(MSG_NOSIGNAL) && defined(SO_NOSIGPIPE)
  (void)::setsockopt(sock, SOL_SOCKET, SO_NOSIGPIPE, &yes, sizeof yes);
#endif
  ConnectionEntry entry;
  entry.fd = sock;
  bool ok = false;
  if (connections_->admit(entry)) {
    ConnectionStream strm(*connections_, entry, kRequestTime, kMaxHead, kWriteTime);
    BodyFraming framing;
    const auto handled = [&](httplib::Request& req) {
      framing = framingOf(req);
      settleRequest(req);
      strm.headRead(req);
    };
    for (size_t left = kKeepAliveRequests; left > 0 && listening(); left--) {
      if (!strm.nextRequest()) break;
      framing = BodyFraming{};
      bool closing = false;
      ok = answerRequest(strm, left == 1, closing, handled);
      if (!ok || closing || strm.failed()) break;
      if (framing.chunked) {
        if (strm.bodyBytes() == 0) break;
      } else if (!framing.length) {
        break;
      } else if (strm.bodyBytes() < *framing.length) {
        const std::uint64_t rest = *framing.length - strm.bodyBytes();
        if (rest > kMaxBody || !strm.skip(rest)) break;
      }
    }
    connections_->leave(entry);
  }
  (void)::shutdown(sock, SHUT_RDWR);
  (void)::close(sock);
  return ok;
}

}  // namespace web
