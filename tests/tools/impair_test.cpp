// tools/impair, the relay that the fault tests put between a sender and a
// receiver: it passes UDP and TCP through unchanged, and loses, delays, caps
// and holds traffic as told, with counters a test can wait for.

#include "support/impair.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/slow_clients.h"
#include "support/wait.h"
#include "util/fd.h"
#include "util/text.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Impair;
using testing_support::waitUntil;
using Clock = std::chrono::steady_clock;

enum class Dir { Up, Down };  // up: client to target

const char* name(Impair::Protocol p) { return p == Impair::Protocol::Udp ? "udp" : "tcp"; }

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int localPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return -1;
  return ntohs(a.sin_port);
}

// True when `fd` has something to read (or its end) within `limit`.
bool readable(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

// A client and a target with the relay between them: for UDP two sockets,
// the target's connected to the relay's socket for this client once its
// first datagram arrived; for TCP the client's connection and the one the
// target accepted from the relay.
class Ends {
 public:
  explicit Ends(Impair::Protocol protocol) : protocol_(protocol) {
    const bool udp = protocol == Impair::Protocol::Udp;
    const int type = udp ? SOCK_DGRAM : SOCK_STREAM;
    util::Fd target(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    const sockaddr_in any = loopback(0);
    if (!target || ::bind(target.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 ||
        (!udp && ::listen(target.get(), 8) != 0)) {
      failure_ = "no target socket";
      return;
    }
    auto relay = Impair::start(protocol, localPort(target.get()));
    if (!relay) {
      failure_ = relay.error().text;
      return;
    }
    relay_ = std::move(*relay);
    if (udp) {
      client_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      const sockaddr_in to = loopback(relay_->port());
      if (::connect(client_.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 ||
          ::send(client_.get(), "hello", 5, 0) != 5 || !readable(target.get(), 10s)) {
        failure_ = "the first datagram did not come through";
        return;
      }
      sockaddr_in from{};
      socklen_t len = sizeof from;
      char buf[16];
      if (::recvfrom(target.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len) != 5 ||
          ::connect(target.get(), reinterpret_cast<const sockaddr*>(&from), len) != 0) {
        failure_ = "the target could not answer the relay";
        return;
      }
      target_ = std::move(target);
      return;
    }
    client_.reset(testing_support::connectTo(relay_->port()));
    if (!client_ || !readable(target.get(), 10s)) {
      failure_ = "no connection through the relay";
      return;
    }
    target_.reset(::accept4(target.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!target_) failure_ = "the target accepted nothing";
    listener_ = std::move(target);  // the relay's later connections are held in its backlog
  }

  const std::string& failure() const { return failure_; }
  Impair& relay() { return *relay_; }
  int client() const { return client_.get(); }
  int target() const { return target_.get(); }
  int from(Dir d) const { return d == Dir::Up ? client() : target(); }
  int to(Dir d) const { return d == Dir::Up ? target() : client(); }

  // Sends `bytes` from the side where `d` starts (UDP: one datagram).
  bool send(Dir d, const std::string& bytes) {
    if (protocol_ == Impair::Protocol::Udp) {
      return ::send(from(d), bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
    }
    return testing_support::sendAll(from(d), bytes);
  }

  // Receives at the side where `d` ends: one datagram, or `n` bytes of the
  // stream; nullopt when they do not come within `limit`.
  std::optional<std::string> receive(Dir d, size_t n, std::chrono::milliseconds limit = 10s) {
    const auto deadline = Clock::now() + limit;
    std::string out;
    std::vector<char> buf(std::max<size_t>(n, 65536));
    while (out.size() < n || (protocol_ == Impair::Protocol::Udp && out.empty())) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0 || !readable(to(d), left)) return std::nullopt;
      const ssize_t got =
          ::recv(to(d), buf.data(), protocol_ == Impair::Protocol::Udp ? buf.size() : n - out.size(), 0);
      if (got <= 0) return std::nullopt;
      out.append(buf.data(), static_cast<size_t>(got));
      if (protocol_ == Impair::Protocol::Udp) break;
    }
    return out;
  }

 private:
  Impair::Protocol protocol_;
  std::unique_ptr<Impair> relay_;
  util::Fd client_, target_, listener_;
  std::string failure_;
};

// Success, or the relay's answer as the failure.
::testing::AssertionResult done(const util::Status& status) {
  if (status) return ::testing::AssertionFailure() << status->text;
  return ::testing::AssertionSuccess();
}

// The relay's counters; all zero, with a failure, when it gives none.
Impair::Stats statsOf(Impair& relay) {
  auto s = relay.stats();
  if (!s) {
    ADD_FAILURE() << s.error().text;
    return {};
  }
  return *s;
}

Impair::Way way(const Impair::Stats& s, Dir d) { return d == Dir::Up ? s.up : s.down; }

// Waits until the relay has handed on or dropped `n` packets in direction
// `d`; the counters then.
std::optional<Impair::Way> waitHandled(Impair& relay, Dir d, std::uint64_t n) {
  std::optional<Impair::Way> last;
  waitUntil([&] {
    auto s = relay.stats();
    if (!s) return false;
    last = way(*s, d);
    return last->packets + last->droppedPackets >= n;
  });
  return last;
}

TEST(Impair, UdpPassesDatagramsBothWaysUnchangedWithASocketPerClient) {
  Ends ends(Impair::Protocol::Udp);
  ASSERT_EQ(ends.failure(), "");
  for (size_t size : {1u, 100u, 1316u, 9000u, 65000u}) {
    SCOPED_TRACE(size);
    const std::string up = randomBytes(size, static_cast<unsigned>(size));
    const std::string down = randomBytes(size, static_cast<unsigned>(size) + 1);
    ASSERT_TRUE(ends.send(Dir::Up, up));
    EXPECT_EQ(ends.receive(Dir::Up, size), up);
    ASSERT_TRUE(ends.send(Dir::Down, down));
    EXPECT_EQ(ends.receive(Dir::Down, size), down);
  }
  // Another client reaches the target from another socket of the relay.
  util::Fd other(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const sockaddr_in to = loopback(ends.relay().port());
  ASSERT_EQ(::sendto(other.get(), "other", 5, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), 5);
  auto stats = ends.relay().stats();
  ASSERT_TRUE(waitUntil([&] {
    stats = ends.relay().stats();
    return stats && stats->up.packets == 7;
  })) << (stats ? "" : stats.error().text);
  EXPECT_EQ(stats->flows, 2);
  EXPECT_EQ(stats->up.bytes, 5 + 1 + 100 + 1316 + 9000 + 65000 + 5u);
  EXPECT_EQ(stats->down.bytes, 1 + 100 + 1316 + 9000 + 65000u);
  EXPECT_EQ(stats->up.droppedPackets + stats->down.droppedPackets, 0u);
  EXPECT_EQ(ends.relay().end(), 0);
}

TEST(ImpairTasks, TcpPassesBytesBothWaysUnchangedAndPassesEachEnd) {
  Ends ends(Impair::Protocol::Tcp);
  ASSERT_EQ(ends.failure(), "");
  const std::string up = randomBytes(3 << 20, 1);
  const std::string down = randomBytes(2 << 20, 2);
  // Both ways at once, each writer a task of its own, so that no side waits
  // for another to read.
  bool sentUp = false, sentDown = false;
  std::thread upWriter([&] { sentUp = ends.send(Dir::Up, up); });
  std::thread downWriter([&] { sentDown = ends.send(Dir::Down, down); });
  EXPECT_EQ(ends.receive(Dir::Up, up.size(), 60s), up);
  EXPECT_EQ(ends.receive(Dir::Down, down.size(), 60s), down);
  upWriter.join();
  downWriter.join();
  EXPECT_TRUE(sentUp);
  EXPECT_TRUE(sentDown);

  // The client's end reaches the target; the target's answer after it still
  // reaches the client, and then the target's end.
  ASSERT_EQ(::shutdown(ends.client(), SHUT_WR), 0);
  char byte = 0;
  ASSERT_TRUE(readable(ends.target(), 10s));
  EXPECT_EQ(::recv(ends.target(), &byte, 1, 0), 0);
  ASSERT_TRUE(ends.send(Dir::Down, "after"));
  ASSERT_EQ(::shutdown(ends.target(), SHUT_WR), 0);
  EXPECT_EQ(ends.receive(Dir::Down, 5), "after");
  ASSERT_TRUE(readable(ends.client(), 10s));
  EXPECT_EQ(::recv(ends.client(), &byte, 1, 0), 0);
  ASSERT_TRUE(waitUntil([&] {
    auto s = ends.relay().stats();
    return s && s->flows == 0;
  }));
  auto s = ends.relay().stats();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->up.bytes, up.size());
  EXPECT_EQ(s->down.bytes, down.size() + 5);
}

TEST(Impair, UdpLosesNearTheAskedShareInTheAskedDirection) {
  const struct {
    const char* command;
    Dir dir;       // where the packets are sent
    double share;  // percent expected lost
  } cases[] = {
      {"loss 5", Dir::Up, 5},
      {"loss 30 down", Dir::Down, 30},
      {"loss 30 down", Dir::Up, 0},
      {"loss 60 up", Dir::Up, 60},
  };
  constexpr int kBatches = 10, kBatch = 200;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + (c.dir == Dir::Up ? ", sent up" : ", sent down"));
    Ends ends(Impair::Protocol::Udp);
    ASSERT_EQ(ends.failure(), "");
    ASSERT_TRUE(done(ends.relay().command(c.command)));
    const std::uint64_t before = way(statsOf(ends.relay()), c.dir).packets;
    std::uint64_t received = 0;
    std::optional<Impair::Way> w;
    // In batches, each taken by the relay and the receiver before the next,
    // so that no socket buffer overflows on the way.
    for (int b = 1; b <= kBatches; b++) {
      for (int i = 0; i < kBatch; i++) ASSERT_TRUE(ends.send(c.dir, "packet " + std::to_string(i)));
      w = waitHandled(ends.relay(), c.dir, before + static_cast<std::uint64_t>(b) * kBatch);
      ASSERT_TRUE(w);
      while (received + before < w->packets && ends.receive(c.dir, 1)) received++;
    }
    ASSERT_EQ(w->packets + w->droppedPackets, before + kBatches * kBatch);
    EXPECT_EQ(received, w->packets - before);
    const double lost = 100.0 * static_cast<double>(w->droppedPackets) / (kBatches * kBatch);
    EXPECT_NEAR(lost, c.share, 4.0);
  }
}

TEST(Impair, DelayHoldsEachPacketAtLeastTheAskedTime) {
  const struct {
    Impair::Protocol protocol;
    std::vector<std::string> commands;
    Dir dir;
    std::chrono::milliseconds least;
  } cases[] = {
      {Impair::Protocol::Udp, {"delay 150"}, Dir::Up, 150ms},
      {Impair::Protocol::Udp, {"delay 100 down", "jitter 40 down"}, Dir::Down, 60ms},
      {Impair::Protocol::Tcp, {"delay 150 up"}, Dir::Up, 150ms},
      {Impair::Protocol::Tcp, {"delay 100", "jitter 30"}, Dir::Down, 70ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(name(c.protocol)) + " " + c.commands.front());
    Ends ends(c.protocol);
    ASSERT_EQ(ends.failure(), "");
    for (const auto& command : c.commands) ASSERT_TRUE(done(ends.relay().command(command)));
    for (int i = 0; i < 5; i++) {
      const std::string bytes = "delayed " + std::to_string(i);
      const auto sent = Clock::now();
      ASSERT_TRUE(ends.send(c.dir, bytes));
      EXPECT_EQ(ends.receive(c.dir, bytes.size()), bytes);
      EXPECT_GE(Clock::now() - sent, c.least);
    }
  }
}

TEST(Impair, RateCapStretchesATransferToItsSizeOverTheRate) {
  const struct {
    Impair::Protocol protocol;
    long long kbit;
    size_t chunk;  // UDP: a datagram; TCP: one write
    int chunks;
  } cases[] = {
      {Impair::Protocol::Udp, 400, 1000, 50},
      {Impair::Protocol::Tcp, 800, 10000, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(name(c.protocol));
    Ends ends(c.protocol);
    ASSERT_EQ(ends.failure(), "");
    ASSERT_TRUE(done(ends.relay().command("rate " + std::to_string(c.kbit) + " up")));
    ASSERT_TRUE(done(ends.relay().command("queue 1000000")));
    const size_t total = c.chunk * static_cast<size_t>(c.chunks);
    const std::string bytes = randomBytes(total, 3);
    const auto start = Clock::now();
    for (int i = 0; i < c.chunks; i++) ASSERT_TRUE(ends.send(Dir::Up, bytes.substr(i * c.chunk, c.chunk)));
    std::string got;
    while (got.size() < total) {
      auto part = ends.receive(Dir::Up, c.protocol == Impair::Protocol::Udp ? c.chunk : total - got.size());
      ASSERT_TRUE(part) << got.size() << " of " << total << " bytes came";
      got += *part;
    }
    EXPECT_EQ(got, bytes);
    // Every byte crossed the link after the first had arrived.
    const auto least = std::chrono::microseconds(static_cast<long long>(total) * 8 * 1000 / c.kbit);
    EXPECT_GE(Clock::now() - start, least);
  }
}

TEST(Impair, UdpDropsWhatTheCappedQueueCannotHold) {
  Ends ends(Impair::Protocol::Udp);
  ASSERT_EQ(ends.failure(), "");
  ASSERT_TRUE(done(ends.relay().command("rate 80")));  // 1000 bytes take 100 ms
  ASSERT_TRUE(done(ends.relay().command("queue 4000")));
  const std::uint64_t before = statsOf(ends.relay()).up.packets;
  for (int i = 0; i < 30; i++) ASSERT_TRUE(ends.send(Dir::Up, std::string(1000, 'q')));
  auto w = waitHandled(ends.relay(), Dir::Up, before + 30);
  ASSERT_TRUE(w);
  ASSERT_EQ(w->packets + w->droppedPackets, before + 30);
  EXPECT_GE(w->droppedPackets, 15u);
  EXPECT_EQ(w->droppedBytes, w->droppedPackets * 1000);
  for (std::uint64_t i = before; i < w->packets; i++) EXPECT_TRUE(ends.receive(Dir::Up, 1000));
}

TEST(Impair, UdpBlackholeDropsEverythingUntilItIsOff) {
  Ends ends(Impair::Protocol::Udp);
  ASSERT_EQ(ends.failure(), "");
  ASSERT_TRUE(done(ends.relay().command("blackhole on")));
  for (Dir d : {Dir::Up, Dir::Down}) {
    for (int i = 0; i < 10; i++) ASSERT_TRUE(ends.send(d, "into the hole"));
  }
  ASSERT_TRUE(waitHandled(ends.relay(), Dir::Up, 11));
  auto w = waitHandled(ends.relay(), Dir::Down, 10);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->droppedPackets, 10u);
  EXPECT_EQ(w->packets, 0u);
  EXPECT_EQ(statsOf(ends.relay()).up.droppedPackets, 10u);
  // All were counted as dropped, so none is on its way.
  EXPECT_FALSE(readable(ends.target(), 0ms));
  EXPECT_FALSE(readable(ends.client(), 0ms));

  ASSERT_TRUE(done(ends.relay().command("blackhole off")));
  for (Dir d : {Dir::Up, Dir::Down}) {
    ASSERT_TRUE(ends.send(d, "through again"));
    EXPECT_EQ(ends.receive(d, 13), "through again");
  }
}

TEST(Impair, TcpBlackholeHoldsTheBytesUntilItIsOff) {
  Ends ends(Impair::Protocol::Tcp);
  ASSERT_EQ(ends.failure(), "");
  ASSERT_TRUE(ends.send(Dir::Up, "before"));
  ASSERT_EQ(ends.receive(Dir::Up, 6), "before");
  ASSERT_TRUE(done(ends.relay().command("blackhole on")));
  ASSERT_TRUE(ends.send(Dir::Up, "held up"));
  ASSERT_TRUE(ends.send(Dir::Down, "held down"));
  ASSERT_TRUE(ends.relay().stats());  // a turn of the relay with the bytes waiting
  EXPECT_FALSE(readable(ends.target(), 0ms));
  EXPECT_FALSE(readable(ends.client(), 0ms));
  auto s = ends.relay().stats();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->flows, 1);
  EXPECT_EQ(s->up.bytes, 6u);
  EXPECT_EQ(s->down.bytes, 0u);

  ASSERT_TRUE(done(ends.relay().command("blackhole off")));
  EXPECT_EQ(ends.receive(Dir::Up, 7), "held up");
  EXPECT_EQ(ends.receive(Dir::Down, 9), "held down");
}

TEST(Impair, TcpStallHoldsConnectionsOpenWhileTheSendersFillUp) {
  Ends ends(Impair::Protocol::Tcp);
  ASSERT_EQ(ends.failure(), "");
  ASSERT_TRUE(ends.send(Dir::Up, "before"));
  ASSERT_EQ(ends.receive(Dir::Up, 6), "before");
  ASSERT_TRUE(done(ends.relay().command("stall on")));

  // The client writes until its connection takes no more.
  const int client = ends.client();
  ASSERT_EQ(::fcntl(client, F_SETFL, ::fcntl(client, F_GETFL) | O_NONBLOCK), 0);
  const std::string chunk = randomBytes(64 * 1024, 4);
  std::string written;
  for (;;) {
    const ssize_t n = ::send(client, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n < 0) {
      ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
      break;
    }
    written += chunk.substr(0, static_cast<size_t>(n));
    ASSERT_LT(written.size(), size_t{1} << 30) << "the writes never filled";
  }
  // Still open: nothing to read, no end, no error.
  EXPECT_FALSE(readable(client, 0ms));
  int err = 0;
  socklen_t len = sizeof err;
  ASSERT_EQ(::getsockopt(client, SOL_SOCKET, SO_ERROR, &err, &len), 0);
  EXPECT_EQ(err, 0);
  // A new connection is accepted and held too.
  util::Fd second(testing_support::connectTo(ends.relay().port()));
  ASSERT_TRUE(second);
  ASSERT_TRUE(waitUntil([&] {
    auto s = ends.relay().stats();
    return s && s->flows == 2;
  }));
  EXPECT_EQ(statsOf(ends.relay()).up.bytes, 6u);

  // Released, every byte written arrives in order.
  ASSERT_TRUE(done(ends.relay().command("stall off")));
  auto got = ends.receive(Dir::Up, written.size(), 60s);
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == written) << got->size() << " of " << written.size() << " bytes";
}

TEST(Impair, AnswersAnErrorForACommandItCannotCarryOut) {
  const struct {
    Impair::Protocol protocol;
    const char* command;
  } cases[] = {
      {Impair::Protocol::Udp, "loss 101"}, {Impair::Protocol::Udp, "loss some"},
      {Impair::Protocol::Udp, "delay -1"}, {Impair::Protocol::Udp, "rate 1000 sideways"},
      {Impair::Protocol::Udp, "queue 0"},  {Impair::Protocol::Udp, "blackhole maybe"},
      {Impair::Protocol::Udp, "stall on"}, {Impair::Protocol::Udp, "clear all"},
      {Impair::Protocol::Udp, "shake 5"},  {Impair::Protocol::Udp, ""},
      {Impair::Protocol::Tcp, "loss 5"},
  };
  std::unique_ptr<Impair> relays[2];
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(name(c.protocol)) + " " + util::goQuote(c.command));
    auto& relay = relays[c.protocol == Impair::Protocol::Udp ? 0 : 1];
    if (!relay) {
      auto started = Impair::start(c.protocol, 9);
      ASSERT_TRUE(started) << started.error().text;
      relay = std::move(*started);
    }
    auto err = relay->command(c.command);
    ASSERT_TRUE(err);
    EXPECT_NE(err->text, "");
  }
  // Each answer kept its place: the next command is answered as its own.
  EXPECT_TRUE(done(relays[0]->command("clear")));
}

}  // namespace
