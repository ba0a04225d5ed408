#pragma once
// Test fixtures for the local interface: the real router served on a free
// loopback port, and a raw HTTP/1.1 connection that sends exactly the bytes a
// test writes (any Host header, pipelined requests, HEAD).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "support/slow_clients.h"
#include "support/wait.h"
#include "util/text.h"
#include "web/server.h"

namespace web::testing {

// web::handler(app) listening on 127.0.0.1 and a free port until destroyed.
// Routes may be added to server() before start().
class LocalServer {
 public:
  explicit LocalServer(std::shared_ptr<app::App> app) : app_(std::move(app)), srv_(handler(app_)) {}
  ~LocalServer() {
    if (thread_.joinable()) {
      srv_->stop();
      thread_.join();
    }
  }

  Server& server() { return *srv_; }
  // The connections that the server holds open now.
  std::size_t openConnections() const { return srv_->openConnections(); }

  // Listens, then serves on a thread of its own; connections made from now
  // on wait for their accept.
  void start() {
    auto port = srv_->listenLoopback(0);
    ASSERT_TRUE(port.ok()) << port.error().text;
    port_ = *port;
    thread_ = std::thread([this] { srv_->serve(); });
  }

  int port() const { return port_; }
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string url() const { return "http://" + hostPort(); }
  // The page address as the entry makes it.
  std::string pageAddress() const { return url() + "/?k=" + app_->uiToken; }

 private:
  std::shared_ptr<app::App> app_;
  std::unique_ptr<Server> srv_;
  std::thread thread_;
  int port_ = 0;
};

// One answer read off a raw connection.
struct RawAnswer {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string header(const std::string& name) const {
    auto it = headers.find(util::toLower(name));
    return it == headers.end() ? "" : it->second;
  }
  bool has(const std::string& name) const { return headers.count(util::toLower(name)) > 0; }
};

// A TCP connection to 127.0.0.1 that writes requests as given and reads
// answers framed by Content-Length. Every read gives up after `limit`.
class RawConnection {
 public:
  explicit RawConnection(int port, std::chrono::milliseconds limit = std::chrono::seconds(10))
      : limit_(limit) {
    fd_ = testing_support::connectTo(port);
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  // How long each later read waits.
  void setLimit(std::chrono::milliseconds limit) { limit_ = limit; }

  bool send(const std::string& bytes) { return testing_support::sendAll(fd_, bytes); }

  // Reads one answer; a HEAD answer has no body whatever its Content-Length.
  std::optional<RawAnswer> read(bool head = false) {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    RawAnswer a;
    const std::string head_text = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    auto lines = util::split(head_text, '\n');
    if (lines.empty() || lines[0].size() < 12) return std::nullopt;
    a.status = std::stoi(lines[0].substr(9, 3));
    for (size_t i = 1; i < lines.size(); i++) {
      std::string line(util::trimSpace(lines[i]));
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      a.headers.emplace(util::toLower(line.substr(0, colon)),
                        std::string(util::trimSpace(line.substr(colon + 1))));
    }
    if (head) return a;
    const size_t length = a.has("content-length") ? std::stoul(a.header("content-length")) : 0;
    while (buf_.size() < length) {
      if (!fill()) return std::nullopt;
    }
    a.body = buf_.substr(0, length);
    buf_.erase(0, length);
    return a;
  }

  // True when the server closed (or reset) the connection within `limit`;
  // what it wrote before stays to be read.
  bool closedByServer() {
    while (fill()) {
    }
    return eof_;
  }

 private:
  bool fill() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit_.count())) <= 0) return false;
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      eof_ = n == 0 || errno == ECONNRESET;
      return false;
    }
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::chrono::milliseconds limit_;
  std::string buf_;
  bool eof_ = false;
};

// A request as a browser or any other local program could write it; `extra`
// holds whole header lines without their line ends. A body is sent as a form.
inline std::string request(const std::string& method, const std::string& target,
                           const std::vector<std::string>& extra, const std::string& body = "") {
  std::string r = method + " " + target + " HTTP/1.1\r\n";
  for (const auto& h : extra) r += h + "\r\n";
  if (!body.empty()) r += "Content-Type: application/x-www-form-urlencoded\r\n";
  if (!body.empty() || method == "POST") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

// Sends one request on a connection of its own and reads the answer.
inline std::optional<RawAnswer> rawRequest(int port, const std::string& request, bool head = false) {
  RawConnection c(port);
  if (!c.connected() || !c.send(request)) return std::nullopt;
  return c.read(head);
}

}  // namespace web::testing
