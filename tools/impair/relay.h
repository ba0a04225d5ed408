#pragma once
// The relays: one task that waits in poll() for its sockets, its standard
// input and the next packet due, and hands each packet on when its time has
// come. A UDP relay keeps one socket towards the target per client address,
// so that each client's traffic is a flow of its own (as SRT needs); a TCP
// relay makes one connection to the target per accepted connection.

#include <netinet/in.h>
#include <poll.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "shaping.h"
#include "util/fd.h"
#include "util/result.h"

namespace impair {

struct Counters {
  std::uint64_t packets = 0, bytes = 0;                // handed on (for TCP: writes)
  std::uint64_t droppedPackets = 0, droppedBytes = 0;  // lost, beyond the queue, or left when a flow ended
};

class Relay {
 public:
  virtual ~Relay() = default;
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // A relay of `protocol` listening on 127.0.0.1:`listenPort` (0: a free
  // port) for 127.0.0.1:`targetPort`; its random choices follow `seed`.
  static util::Result<std::unique_ptr<Relay>> open(Protocol protocol, int listenPort, int targetPort,
                                                   std::uint64_t seed);

  int port() const { return port_; }
  // Relays and answers the commands on standard input until it ends; false
  // when poll() fails.
  bool run();

 protected:
  struct Packet {
    std::uint64_t flow = 0;
    int dir = kUp;
    std::string data;
  };
  // What a descriptor in the poll set stands for.
  struct Slot {
    std::uint64_t flow = 0;  // 0: the listening socket
    int side = 0;            // which of the flow's sockets
  };

  Relay(Protocol protocol, int targetPort, std::uint64_t seed);

  // The descriptors to wait for now, each with its slot.
  virtual void addPolls(Clock::time_point now, std::vector<pollfd>& fds, std::vector<Slot>& slots) = 0;
  virtual void onReady(const Slot& slot, short asked, short revents, Clock::time_point now) = 0;
  // A packet whose time has come.
  virtual void deliver(Packet packet) = 0;
  virtual size_t flowCount() const = 0;

  // True when a packet of direction `dir` is to be lost (UDP).
  bool lose(int dir);
  // When `n` bytes of direction `dir` arriving at `now` are to be handed on:
  // after the capped link and the delay; nullopt when the link's queue is
  // full.
  std::optional<Clock::time_point> due(int dir, size_t n, Clock::time_point now);
  void schedule(Clock::time_point at, Packet packet);
  void dropped(int dir, size_t bytes);

  const Protocol protocol_;
  const int target_;
  int port_ = 0;
  Settings settings_;
  Link links_[kDirs];
  Counters counters_[kDirs];

 private:
  void runDue(Clock::time_point now);
  std::optional<Clock::time_point> nextWake(Clock::time_point now);
  // Reads standard input and answers each whole line; false at its end.
  bool readCommands();
  std::string answer(std::string_view line);

  std::mt19937_64 random_;
  std::map<std::pair<Clock::time_point, std::uint64_t>, Packet> timers_;  // ordered by time, then arrival
  std::uint64_t sequence_ = 0;
  std::string input_;
};

// The two kinds, each in a file of its own; their failures name the call
// and its reason.
util::Result<std::unique_ptr<Relay>> openUdp(int listenPort, int targetPort, std::uint64_t seed);
util::Result<std::unique_ptr<Relay>> openTcp(int listenPort, int targetPort, std::uint64_t seed);

// What both kinds do with their sockets.
// A socket of `type` that does not block and is closed on exec.
util::Result<util::Fd> newSocket(int type);
// Sets O_NONBLOCK and FD_CLOEXEC on `fd`; false on failure.
bool makeNonBlocking(int fd);
// 127.0.0.1:`port`.
sockaddr_in loopback(int port);
// Binds `fd` to 127.0.0.1:`port`; the port bound (a free one for 0).
util::Result<int> bindLoopback(int fd, int port);
// The sentence for a failed call, with errno's reason.
util::Error sysError(const std::string& what);

}  // namespace impair
