#pragma once
// What impair does to the traffic of each direction (loss, delay with jitter,
// a rate cap with a bounded queue), the switches that hold all of it
// (blackhole, stall), and the command lines that change them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <utility>

#include "util/result.h"

namespace impair {

using Clock = std::chrono::steady_clock;

enum class Protocol { Udp, Tcp };

// Up: from the clients to the target; down: from the target back.
enum Dir { kUp = 0, kDown = 1 };
inline constexpr int kDirs = 2;
const char* dirName(int dir);

// Bytes that may wait for a capped link unless told otherwise.
inline constexpr size_t kDefaultQueue = 64 * 1024;

struct Shape {
  double lossPercent = 0;  // UDP only: TCP resends, so a relay in its middle cannot lose
  std::chrono::milliseconds delay{0};
  // Each packet's delay varies by up to this, either way: UDP packets may
  // then change places, TCP bytes keep their order.
  std::chrono::milliseconds jitter{0};
  long long rateKbit = 0;             // 0: no cap
  size_t queueBytes = kDefaultQueue;  // bytes waiting for the capped link
};

struct Settings {
  Shape dir[kDirs];
  // UDP: every packet is dropped, also those already delayed. TCP: nothing
  // is read or written (connections are still accepted and held).
  bool blackhole = false;
  // TCP only: connections are accepted and held, nothing more is read from
  // them; what was read already is still delivered.
  bool stall = false;
};

// Applies one command line ("loss 5", "delay 100 up", "rate 1000 down",
// "queue 65536", "jitter 10", "blackhole on", "stall off", "clear") to
// `settings`; the sentence to answer when the line is not one, or asks for
// what `protocol` cannot do.
util::Status applyCommand(std::string_view line, Protocol protocol, Settings& settings);

// The capped link of one direction: a packet waits in its queue until the
// link has sent every byte before it and its own.
class Link {
 public:
  // When a packet of `n` bytes that arrives at `now` has crossed the link
  // (`now` itself without a cap); nullopt when the queue has no room for it.
  // An empty queue takes any packet.
  std::optional<Clock::time_point> enter(Clock::time_point now, size_t n, const Shape& shape);
  // Bytes that fit in the queue at `now` (SIZE_MAX without a cap; 0 when an
  // earlier queue setting left it fuller than the present one).
  size_t room(Clock::time_point now, const Shape& shape);
  // When the next waiting packet has crossed; nullopt when none waits.
  std::optional<Clock::time_point> nextLeave(Clock::time_point now);

 private:
  void leave(Clock::time_point now);

  Clock::time_point free_{};  // when the link has sent all it was given
  size_t queued_ = 0;
  std::deque<std::pair<Clock::time_point, size_t>> waiting_;  // crossing time and size
};

}  // namespace impair
