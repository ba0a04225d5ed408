#pragma once
// The impairment relay (tools/impair) as a child of a test: it relays UDP or
// TCP from a loopback port of its own to 127.0.0.1:target and loses, delays,
// caps or holds the traffic as told. Each command waits for the relay's
// answer, so what follows it meets the new settings.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "util/process.h"
#include "util/result.h"

namespace testing_support {

class Impair {
 public:
  enum class Protocol { Udp, Tcp };

  // What went one way: handed on (for TCP: writes), and dropped.
  struct Way {
    std::uint64_t packets = 0, bytes = 0, droppedPackets = 0, droppedBytes = 0;
  };
  struct Stats {
    Way up;               // from the clients to the target
    Way down;             // back
    long long flows = 0;  // client addresses (UDP) or open connections (TCP)
  };

  // Starts the relay towards 127.0.0.1:`target` on a free port and waits
  // until it listens; its random choices follow `seed`.
  static util::Result<std::unique_ptr<Impair>> start(Protocol protocol, int target, std::uint64_t seed = 1);
  ~Impair();  // closes its input so that it ends; kills it when it does not

  Impair(const Impair&) = delete;
  Impair& operator=(const Impair&) = delete;

  int port() const { return port_; }
  // Sends one command line ("loss 5", "delay 100 up", "rate 800", "blackhole
  // on", "stall off", "clear"; see tools/impair/main.cpp) and waits for the
  // answer: nullopt on "ok", else the relay's error.
  util::Status command(const std::string& line);
  // The relay's counters now.
  util::Result<Stats> stats();
  // Closes the relay's input and waits for it to end; its exit status, or
  // -1 when it had to be killed.
  int end();

 private:
  Impair() = default;
  // Sends a line and returns the rest of its "ok" answer.
  util::Result<std::string> ask(const std::string& line);
  // The next line the relay prints; an error when none comes within `limit`.
  util::Result<std::string> readLine(std::chrono::milliseconds limit);

  std::unique_ptr<util::ChildProcess> child_;
  std::string read_;  // printed and not yet taken
  int port_ = 0;
  int exit_ = -1;
  bool ended_ = false;
};

}  // namespace testing_support
