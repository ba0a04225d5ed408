/*
 * Holds many unfinished HTTP requests open from a single thread. Each pass of run() first serves
 * the clients whose turn has come, connecting or sending one more header line, then polls the open
 * sockets for an answer or a close until the next turn. The client list belongs to that thread
 * alone; tests see its progress through atomic counters and wait on a condition variable for them
 * to change.
 */
#include "support/slow_clients.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

namespace testing_support {

namespace {

using Clock = std::chrono::steady_clock;

struct Client {
  int fd = -1;
  // The next turn, at which the client sends a line or, without a connection, opens one.
  Clock::time_point due;
  long lines = 0;  // header lines sent on this connection
  // Survives reconnects, so that a client adds to started_ once only.
  bool everStarted = false;
};

}  // namespace

int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test process.
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

SlowClients::SlowClients(int port, int count, std::chrono::milliseconds interval)
    : port_(port), count_(count), interval_(interval) {
  thread_ = std::thread([this] { run(); });
}

SlowClients::~SlowClients() { stop(); }

void SlowClients::stop() {
  stop_ = true;
  // The joinable check lets the destructor call this again after an explicit stop().
  if (thread_.joinable()) thread_.join();
}

bool SlowClients::waitStarted(std::chrono::milliseconds guard) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, guard, [&] { return started_ >= count_; });
}

bool SlowClients::waitClosed(long n, std::chrono::milliseconds guard) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, guard, [&] { return closed_ >= n; });
}

void SlowClients::run() {
  std::vector<Client> clients(static_cast<size_t>(count_));
  const auto t0 = Clock::now();
  for (size_t i = 0; i < clients.size(); i++) {
    // With 4 clients and an interval of 1000 ms the first turns come at 0, 250, 500 and 750 ms.
    clients[i].due = t0 + interval_ * static_cast<long>(i) / count_;
  }
  const std::string requestLine =
      "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  auto notify = [&] {
    // The counters change outside the lock, but taking it here keeps the wake-up from falling
    // between a waiter's check of its condition and its sleep.
    std::lock_guard lock(mu_);
    changed_.notify_all();
  };
  // Every close of an open connection goes through here, which keeps open_ in step with the
  // descriptors; the counters change before the waiters are woken.
  auto drop = [&](Client& c, bool byServer, bool wroteSomething) {
    ::close(c.fd);
    c.fd = -1;
    open_--;
    if (wroteSomething) answered_++;
    if (byServer) closed_++;
    notify();
  };

  std::vector<pollfd> fds;
  std::vector<size_t> owners;
  while (!stop_) {
    auto now = Clock::now();
    for (auto& c : clients) {
      if (c.due > now) continue;
      // A late client doesn't make up for all missed turns: due at 100 with interval 50, served at
      // 400, it is next due at 400, not 150.
      c.due = std::max(c.due + interval_, now);
      if (c.fd < 0) {
        c.fd = connectTo(port_);
        // The turn has already been moved on, so a refused client tries again at its next one.
        if (c.fd < 0) continue;
        open_++;
        connects_++;
        c.lines = 0;
        if (!sendAll(c.fd, requestLine)) {
          drop(c, true, false);
          continue;
        }
        if (!c.everStarted) {
          c.everStarted = true;
          started_++;
          notify();
        }
      } else if (!sendAll(c.fd, "X-Slow-" + std::to_string(++c.lines) + ": still coming\r\n")) {
        // A failed send is taken as a close by the server; the client reconnects at its next turn.
        drop(c, true, false);
      }
    }

    fds.clear();
    owners.clear();
    auto next = now + interval_;
    for (size_t i = 0; i < clients.size(); i++) {
      next = std::min(next, clients[i].due);
      if (clients[i].fd < 0) continue;
      fds.push_back({clients[i].fd, POLLIN, 0});
      // Maps a place in `fds` back to its client, as clients without a connection are left out.
      owners.push_back(i);
    }
    // Wake at the next turn, and at least ten times a second to see stop().
    const auto wait = std::clamp<long long>(
        std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count(), 0, 100);
    if (::poll(fds.data(), fds.size(), static_cast<int>(wait)) <= 0) continue;
    for (size_t k = 0; k < fds.size(); k++) {
      if (fds[k].revents == 0) continue;
      Client& c = clients[owners[k]];
      char chunk[4096];
      // Must not block, since one stuck read would hold up all clients.
      const ssize_t n = ::recv(c.fd, chunk, sizeof chunk, MSG_DONTWAIT);
      // Any byte counts as an answer, and the connection is then closed from this side, so closed_
      // stays as it is.
      if (n > 0) {
        drop(c, false, true);
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        drop(c, true, false);
      }
    }
  }
  for (auto& c : clients) {
    // Closing at the end is the clients' own doing and adds to neither closed_ nor answered_.
    if (c.fd >= 0) drop(c, false, false);
  }
}

}  // namespace testing_support
