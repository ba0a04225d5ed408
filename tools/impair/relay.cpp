/*
 * Drives both kinds of relay from one thread, so its settings, links and timers need no lock. Each
 * round of run() hands on the packets that are due, collects the descriptors to watch, sleeps in
 * poll() until one is ready or the next time comes, answers commands and passes ready sockets to
 * the derived class. That class gets a packet's time from due() and parks it with schedule();
 * runDue() later gives it back through deliver(). A new setting affects the times worked out after
 * it, while packets already scheduled keep theirs.
 */
#include "relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "util/text.h"

namespace impair {

util::Result<util::Fd> newSocket(int type) {
  util::Fd fd(::socket(AF_INET, type, 0));
  if (!fd) return sysError("socket");
  if (!makeNonBlocking(fd.get())) return sysError("fcntl");
  return fd;
}

bool makeNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 && ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

util::Result<int> bindLoopback(int fd, int port) {
  const sockaddr_in a = loopback(port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    return sysError(util::format("bind 127.0.0.1:%d", port));
  }
  // Port 0 lets the kernel choose, so the number is read back from the socket.
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) return sysError("getsockname");
  return static_cast<int>(ntohs(bound.sin_port));
}

// Reads errno, so it has to run before another call can overwrite it.
util::Error sysError(const std::string& what) { return util::Error(what + ": " + std::strerror(errno)); }

util::Result<std::unique_ptr<Relay>> Relay::open(Protocol protocol, int listenPort, int targetPort,
                                                 std::uint64_t seed) {
  switch (protocol) {
    case Protocol::Udp: return openUdp(listenPort, targetPort, seed);
    case Protocol::Tcp: return openTcp(listenPort, targetPort, seed);
  }
  return util::Error("unknown protocol");
}

Relay::Relay(Protocol protocol, int targetPort, std::uint64_t seed)
    : protocol_(protocol), target_(targetPort), random_(seed) {}

// The draw lies from 0 up to but not including 100: at 5 about one packet in twenty is lost, at
// 100 every one.
bool Relay::lose(int dir) {
  const double p = settings_.dir[dir].lossPercent;
  if (p <= 0) return false;
  return std::uniform_real_distribution<double>(0, 100)(random_) < p;
}

// Call it once per packet, since enter() also books the bytes on the link. With a delay of 100 ms
// and a jitter of 20 ms the result lies 80 to 120 ms after the crossing; with 10 and 50 a negative
// sum is raised to the crossing time, so nothing leaves before the link has sent it.
std::optional<Clock::time_point> Relay::due(int dir, size_t n, Clock::time_point now) {
  const Shape& s = settings_.dir[dir];
  const auto crossed = links_[dir].enter(now, n, s);
  if (!crossed) return std::nullopt;
  Clock::time_point at = *crossed + s.delay;
  if (s.jitter.count() > 0) {
    const long long j = std::chrono::duration_cast<std::chrono::microseconds>(s.jitter).count();
    at += std::chrono::microseconds(std::uniform_int_distribution<long long>(-j, j)(random_));
    if (at < *crossed) at = *crossed;
  }
  return at;
}

void Relay::schedule(Clock::time_point at, Packet packet) {
  // The sequence number keeps keys unique: without it, emplace() would discard a second packet due
  // at the same instant. It also lets equal times leave in order of arrival.
  timers_.emplace(std::make_pair(at, sequence_++), std::move(packet));
}

void Relay::dropped(int dir, size_t bytes) {
  counters_[dir].droppedPackets++;
  counters_[dir].droppedBytes += bytes;
}

void Relay::runDue(Clock::time_point now) {
  while (!timers_.empty() && timers_.begin()->first.first <= now) {
    // The entry leaves the map before deliver() runs, so the packet can be moved out and the map
    // may change meanwhile.
    auto node = timers_.extract(timers_.begin());
    deliver(std::move(node.mapped()));
  }
}

std::optional<Clock::time_point> Relay::nextWake(Clock::time_point now) {
  std::optional<Clock::time_point> next;
  if (!timers_.empty()) next = timers_.begin()->first.first;
  // A queue that empties may let a paused TCP source be read again.
  for (Link& link : links_) {
    const auto leave = link.nextLeave(now);
    if (leave && (!next || *leave < *next)) next = leave;
  }
  return next;
}

bool Relay::run() {
  std::vector<pollfd> fds;
  std::vector<Slot> slots;
  for (;;) {
    Clock::time_point now = Clock::now();
    runDue(now);
    fds.clear();
    slots.clear();
    // Standard input is entry 0 with a placeholder slot. addPolls() must append to both vectors in
    // step, because the loop below pairs them by index.
    fds.push_back({STDIN_FILENO, POLLIN, 0});
    slots.push_back({});
    addPolls(now, fds, slots);
    // With nothing scheduled and no link occupied, poll() waits for a descriptor alone.
    int timeout = -1;
    if (const auto next = nextWake(now)) {
      // Rounded up: poll() never returns before the packet is due.
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
      // The cap of one minute keeps the value within an int; a longer wait just takes another
      // round.
      timeout = static_cast<int>(std::clamp<long long>(wait, 0, 60 * 1000));
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "impair: poll: %s\n", std::strerror(errno));
      return false;
    }
    // poll() may have slept, so the arrival time is taken afresh. Commands come before sockets, so
    // a new setting already holds for traffic read in this round.
    now = Clock::now();
    if (fds[0].revents != 0 && !readCommands()) return true;
    for (size_t i = 1; i < fds.size(); i++) {
      if (fds[i].revents != 0) onReady(slots[i], fds[i].events, fds[i].revents, now);
    }
  }
}

bool Relay::readCommands() {
  char buf[4096];
  const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
  // An interrupted or empty read is tried again later; another error ends the relay just as end of
  // input does.
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  if (n == 0) return false;
  input_.append(buf, static_cast<size_t>(n));
  // One read may bring several lines or part of one. An unfinished line stays in input_ until its
  // newline arrives.
  for (size_t end; (end = input_.find('\n')) != std::string::npos;) {
    const std::string line = input_.substr(0, end);
    input_.erase(0, end + 1);
    const std::string reply = answer(line);
    std::fprintf(stdout, "%s\n", reply.c_str());
  }
  // Output to a pipe is buffered, so without this a test waiting for its answer would hang.
  std::fflush(stdout);
  return true;
}

std::string Relay::answer(std::string_view line) {
  if (util::trimSpace(line) == "stats") {
    std::string out = "ok";
    for (int d = 0; d < kDirs; d++) {
      const Counters& c = counters_[d];
      const char* n = dirName(d);
      out += util::format(" %s_packets=%llu %s_bytes=%llu %s_dropped_packets=%llu %s_dropped_bytes=%llu", n,
                          static_cast<unsigned long long>(c.packets), n,
                          static_cast<unsigned long long>(c.bytes), n,
                          static_cast<unsigned long long>(c.droppedPackets), n,
                          static_cast<unsigned long long>(c.droppedBytes));
    }
    return out + util::format(" flows=%zu", flowCount());
  }
  if (auto err = applyCommand(line, protocol_, settings_)) return "error: " + err->text;
  return "ok";
}

}  // namespace impair
