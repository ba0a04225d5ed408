// The TCP relay: each accepted connection gets one of its own to the target,
// and the bytes go both ways in order, chunk by chunk through the link and
// the delay. A source is read only while its link's queue has room and its
// bytes not yet written stay under a bound, so a slow or capped path slows
// the sender down as a network would. The end of one direction is passed on
// (shutdown) once all its bytes are written; a failure ends both.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "relay.h"

namespace impair {

namespace {

constexpr size_t kChunk = 16 * 1024;     // the most read at once
constexpr size_t kMaxPending = 4 << 20;  // read but not yet written, per direction
constexpr int kAcceptsPerWake = 64;

enum Side { kListener, kClient, kTarget };

class TcpRelay : public Relay {
 public:
  TcpRelay(int targetPort, std::uint64_t seed) : Relay(Protocol::Tcp, targetPort, seed) {}

  util::Status listen(int port) {
    auto fd = newSocket(SOCK_STREAM);
    if (!fd) return fd.error();
    listener_ = std::move(*fd);
    const int on = 1;
    setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    auto bound = bindLoopback(listener_.get(), port);
    if (!bound) return bound.error();
    if (::listen(listener_.get(), 128) != 0) return sysError("listen");
    port_ = *bound;
    return std::nullopt;
  }

 protected:
  void addPolls(Clock::time_point now, std::vector<pollfd>& fds, std::vector<Slot>& slots) override {
    fds.push_back({listener_.get(), POLLIN, 0});
    slots.push_back({0, kListener});
    for (auto& [id, f] : flows_) {
      if (f.connecting) {
        fds.push_back({f.target.get(), POLLOUT, 0});
        slots.push_back({id, kTarget});
        continue;
      }
      // The client is read for the way up and written for the way down;
      // the target the other way round. A socket with nothing to wait for
      // stays out, so that its hang-up cannot wake the task over and over.
      const short client =
          static_cast<short>((wantRead(f, kUp, now) ? POLLIN : 0) | (wantWrite(f, kDown) ? POLLOUT : 0));
      const short target =
          static_cast<short>((wantRead(f, kDown, now) ? POLLIN : 0) | (wantWrite(f, kUp) ? POLLOUT : 0));
      if (client != 0) {
        fds.push_back({f.client.get(), client, 0});
        slots.push_back({id, kClient});
      }
      if (target != 0) {
        fds.push_back({f.target.get(), target, 0});
        slots.push_back({id, kTarget});
      }
    }
  }

  void onReady(const Slot& slot, short asked, short revents, Clock::time_point now) override {
    if (slot.side == kListener) {
      acceptAll();
      return;
    }
    auto it = flows_.find(slot.flow);
    if (it == flows_.end()) return;
    Flow& f = it->second;
    if (f.connecting) {
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(f.target.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        close(slot.flow);
        return;
      }
      f.connecting = false;
      return;
    }
    // Reading the client feeds the way up, reading the target the way down;
    // writing does the opposite.
    const int readDir = slot.side == kClient ? kUp : kDown;
    const int writeDir = slot.side == kClient ? kDown : kUp;
    const short done = POLLHUP | POLLERR;
    if ((asked & POLLIN) != 0 && (revents & (POLLIN | done)) != 0) {
      if (!read(slot.flow, f, readDir, now)) return;
    }
    if ((asked & POLLOUT) != 0 && (revents & (POLLOUT | done)) != 0) flush(slot.flow, f, writeDir);
  }

  void deliver(Packet p) override {
    // The bytes of a flow that has ended were counted as dropped then.
    auto it = flows_.find(p.flow);
    if (it == flows_.end()) return;
    it->second.way[p.dir].out += p.data;
    flush(p.flow, it->second, p.dir);
  }

  size_t flowCount() const override { return flows_.size(); }

 private:
  struct Way {
    std::string out;         // due, waiting to be written
    size_t pending = 0;      // read and not yet written: in the link, the delay or `out`
    bool ended = false;      // the source has sent its end
    bool shut = false;       // and it was passed on
    Clock::time_point last;  // when the last chunk is due: chunks keep their order
  };
  struct Flow {
    util::Fd client, target;
    bool connecting = true;
    Way way[kDirs];
  };

  static int source(const Flow& f, int dir) { return dir == kUp ? f.client.get() : f.target.get(); }
  static int sink(const Flow& f, int dir) { return dir == kUp ? f.target.get() : f.client.get(); }

  bool wantRead(Flow& f, int dir, Clock::time_point now) {
    const Way& w = f.way[dir];
    return !w.ended && !settings_.blackhole && !settings_.stall && w.pending < kMaxPending &&
           links_[dir].room(now, settings_.dir[dir]) > 0;
  }

  bool wantWrite(const Flow& f, int dir) const { return !settings_.blackhole && !f.way[dir].out.empty(); }

  void acceptAll() {
    for (int i = 0; i < kAcceptsPerWake; i++) {
      util::Fd client(::accept(listener_.get(), nullptr, nullptr));
      if (!client) return;
      auto target = newSocket(SOCK_STREAM);
      if (!target || !makeNonBlocking(client.get())) continue;
      const int on = 1;
      setsockopt(client.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      setsockopt(target->get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      const sockaddr_in to = loopback(target_);
      const int rc = ::connect(target->get(), reinterpret_cast<const sockaddr*>(&to), sizeof to);
      if (rc != 0 && errno != EINPROGRESS) continue;  // the client's connection closes here
      Flow& f = flows_[nextId_++];
      f.client = std::move(client);
      f.target = std::move(*target);
      f.connecting = rc != 0;
    }
  }

  // Reads one chunk of direction `dir`; false when the flow was closed.
  bool read(std::uint64_t id, Flow& f, int dir, Clock::time_point now) {
    // A command taken since the poll set was made may have paused reading.
    if (!wantRead(f, dir, now)) return true;
    Way& w = f.way[dir];
    const size_t n = std::min({kChunk, links_[dir].room(now, settings_.dir[dir]), kMaxPending - w.pending});
    char buf[kChunk];
    const ssize_t got = ::read(source(f, dir), buf, n);
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
      close(id);
      return false;
    }
    if (got == 0) {
      w.ended = true;
      passEnd(id, f, dir);
      return flows_.count(id) > 0;
    }
    const size_t size = static_cast<size_t>(got);
    // The read took no more than the queue's room, so the link takes it.
    Clock::time_point at = due(dir, size, now).value_or(now);
    at = std::max(at, w.last);
    w.last = at;
    w.pending += size;
    schedule(at, Packet{id, dir, std::string(buf, size)});
    return true;
  }

  // Writes what is due in direction `dir`.
  void flush(std::uint64_t id, Flow& f, int dir) {
    Way& w = f.way[dir];
    if (f.connecting || settings_.blackhole) return;
    while (!w.out.empty()) {
      const ssize_t n = ::send(sink(f, dir), w.out.data(), w.out.size(), kNoSignal);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        if (errno == EINTR) continue;
        close(id);
        return;
      }
      w.out.erase(0, static_cast<size_t>(n));
      w.pending -= static_cast<size_t>(n);
      counters_[dir].packets++;
      counters_[dir].bytes += static_cast<std::uint64_t>(n);
    }
    passEnd(id, f, dir);
  }

  // Once the source of `dir` has ended and all its bytes are written, ends
  // the sink's side too; a flow ended both ways is closed.
  void passEnd(std::uint64_t id, Flow& f, int dir) {
    Way& w = f.way[dir];
    if (!w.ended || w.pending > 0 || w.shut) return;
    ::shutdown(sink(f, dir), SHUT_WR);
    w.shut = true;
    if (f.way[kUp].shut && f.way[kDown].shut) close(id);
  }

  void close(std::uint64_t id) {
    auto it = flows_.find(id);
    if (it == flows_.end()) return;
    for (int d = 0; d < kDirs; d++) {
      if (it->second.way[d].pending > 0) dropped(d, it->second.way[d].pending);
    }
    flows_.erase(it);
  }

#ifdef MSG_NOSIGNAL
  static constexpr int kNoSignal = MSG_NOSIGNAL;
#else
  static constexpr int kNoSignal = 0;  // SIGPIPE is ignored in main
#endif

  util::Fd listener_;
  std::map<std::uint64_t, Flow> flows_;
  std::uint64_t nextId_ = 1;
};

}  // namespace

util::Result<std::unique_ptr<Relay>> openTcp(int listenPort, int targetPort, std::uint64_t seed) {
  auto relay = std::make_unique<TcpRelay>(targetPort, seed);
  if (auto err = relay->listen(listenPort)) return *err;
  return std::unique_ptr<Relay>(std::move(relay));
}

}  // namespace impair
