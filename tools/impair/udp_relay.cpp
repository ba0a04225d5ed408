// The UDP relay: datagram by datagram, each client address with a socket of
// its own towards the target, so that the target sees one peer per client
// and its answers find their way back.

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>

#include "relay.h"

namespace impair {

namespace {

constexpr int kSocketBuffer = 4 << 20;  // room for bursts while the task is busy
constexpr int kReadsPerWake = 256;      // datagrams taken from one socket before the others' turn
constexpr size_t kLargestDatagram = 65536;

enum Side { kListener, kUpstream };

class UdpRelay : public Relay {
 public:
  UdpRelay(int targetPort, std::uint64_t seed) : Relay(Protocol::Udp, targetPort, seed) {}

  util::Status listen(int port) {
    auto fd = newSocket(SOCK_DGRAM);
    if (!fd) return fd.error();
    listener_ = std::move(*fd);
    enlarge(listener_.get());
    auto bound = bindLoopback(listener_.get(), port);
    if (!bound) return bound.error();
    port_ = *bound;
    return std::nullopt;
  }

 protected:
  void addPolls(Clock::time_point, std::vector<pollfd>& fds, std::vector<Slot>& slots) override {
    fds.push_back({listener_.get(), POLLIN, 0});
    slots.push_back({0, kListener});
    for (const auto& [id, flow] : flows_) {
      fds.push_back({flow.upstream.get(), POLLIN, 0});
      slots.push_back({id, kUpstream});
    }
  }

  void onReady(const Slot& slot, short, short, Clock::time_point now) override {
    char buf[kLargestDatagram];
    for (int i = 0; i < kReadsPerWake; i++) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = 0;
      std::uint64_t id = slot.flow;
      if (slot.side == kListener) {
        n = ::recvfrom(listener_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      } else {
        auto it = flows_.find(id);
        if (it == flows_.end()) return;
        // An earlier datagram that the target refused comes back here as
        // ECONNREFUSED: taken and forgotten.
        n = ::recv(it->second.upstream.get(), buf, sizeof buf, 0);
      }
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        continue;
      }
      const int dir = slot.side == kListener ? kUp : kDown;
      if (slot.side == kListener) {
        id = flowOf(from);
        if (id == 0) {
          dropped(kUp, static_cast<size_t>(n));
          continue;
        }
      }
      arrive(dir, id, std::string(buf, static_cast<size_t>(n)), now);
    }
  }

  void deliver(Packet p) override {
    auto it = flows_.find(p.flow);
    if (settings_.blackhole || it == flows_.end()) {
      dropped(p.dir, p.data.size());
      return;
    }
    ssize_t sent = 0;
    if (p.dir == kUp) {
      sent = ::send(it->second.upstream.get(), p.data.data(), p.data.size(), 0);
    } else {
      const sockaddr_in& to = it->second.client;
      sent = ::sendto(listener_.get(), p.data.data(), p.data.size(), 0,
                      reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    if (sent < 0) {
      dropped(p.dir, p.data.size());
      return;
    }
    counters_[p.dir].packets++;
    counters_[p.dir].bytes += p.data.size();
  }

  size_t flowCount() const override { return flows_.size(); }

 private:
  struct Flow {
    sockaddr_in client{};
    util::Fd upstream;  // connected to the target
  };

  static void enlarge(int fd) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
  }

  void arrive(int dir, std::uint64_t id, std::string data, Clock::time_point now) {
    if (settings_.blackhole || lose(dir)) {
      dropped(dir, data.size());
      return;
    }
    const auto at = due(dir, data.size(), now);
    if (!at) {
      dropped(dir, data.size());
      return;
    }
    schedule(*at, Packet{id, dir, std::move(data)});
  }

  // The flow of a client address, opened on its first datagram; 0 when no
  // socket towards the target can be had.
  std::uint64_t flowOf(const sockaddr_in& from) {
    const auto key = std::make_pair(from.sin_addr.s_addr, from.sin_port);
    if (auto it = byClient_.find(key); it != byClient_.end()) return it->second;
    auto fd = newSocket(SOCK_DGRAM);
    if (!fd) return 0;
    enlarge(fd->get());
    const sockaddr_in to = loopback(target_);
    if (!bindLoopback(fd->get(), 0) ||
        ::connect(fd->get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      return 0;
    }
    const std::uint64_t id = nextId_++;
    flows_[id] = Flow{from, std::move(*fd)};
    byClient_[key] = id;
    return id;
  }

  util::Fd listener_;
  std::map<std::uint64_t, Flow> flows_;
  std::map<std::pair<in_addr_t, in_port_t>, std::uint64_t> byClient_;
  std::uint64_t nextId_ = 1;
};

}  // namespace

util::Result<std::unique_ptr<Relay>> openUdp(int listenPort, int targetPort, std::uint64_t seed) {
  auto relay = std::make_unique<UdpRelay>(targetPort, seed);
  if (auto err = relay->listen(listenPort)) return *err;
  return std::unique_ptr<Relay>(std::move(relay));
}

}  // namespace impair
