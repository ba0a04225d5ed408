#pragma once
// A sender takes a live run's MPEG-TS copy to the site over the network,
// inside the encoder (unlike the relay FFmpeg, a child process). One task
// opens it, sends and closes it; figures() may be asked from any task at any
// time.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/result.h"

namespace engine {

// The tag of open()'s error when the site answered and refused the
// connection (the passphrase, the stream id): trying again with the same
// settings is likely to meet the same answer.
inline constexpr char kSenderRejected = 0;

// Transport stream packets in one message of the network: what fits one
// datagram.
inline constexpr std::size_t kPacketsPerMessage = 7;

// A snapshot of the connection as the sender sees it. `valid` is false when
// there is no connection to measure (never opened, closed, or the library
// would not say); every other field is then zero. Packets here are the
// network's: one datagram carries up to kPacketsPerMessage transport stream
// packets.
struct NetworkFigures {
  bool valid = false;
  double rttMs = 0;       // the round trip to the site, as last measured
  double sendKbps = 0;    // what went out since the previous figures(), retransmissions included
  double repeatKbps = 0;  // what of it was sent again
  double inputKbps = 0;   // what send() was given since the previous figures(): the stream's own rate
  double retransmittedPercent = 0;  // share of the packets sent over the last seconds that were sent again
  std::uint64_t droppedLate = 0;    // packets the sender dropped as too late to arrive in time, in all
  std::uint64_t droppedFull = 0;    // packets send() could not queue at all (the send buffer was full)
  std::uint64_t bufferedBytes = 0;  // sent or waiting, not yet acknowledged by the site
  std::uint64_t bufferedMs = 0;     // the span of stream time those bytes cover
  // Packets the site has acknowledged since the connection began; it never
  // goes down, so a caller that sees it stand still while it sends knows that
  // nothing gets through.
  std::uint64_t acknowledged = 0;
  // Share of the packets sent since the previous figures() that the site
  // reported lost (each then sent again, or given up).
  double lostPercent = 0;
  // Acknowledgements received from the site since the connection began: a
  // path that carries nothing back (a blackhole) brings none, while the
  // acknowledged count above may still move as late packets are given up.
  std::uint64_t acksReceived = 0;
  // libsrt's estimate of what the path to the site can carry, in kbit/s,
  // from the spacing of probe packets as the site received them; 0 before
  // the first.
  double bandwidthKbps = 0;
};

class Sender {
 public:
  virtual ~Sender() = default;

  // Connects to the site. The error names the cause as the library or the
  // system gives it (refused, timed out, rejected for the passphrase or the
  // stream id). A sender is opened once; after close() or a failure a new
  // one is made.
  virtual util::Status open() = 0;

  // Hands whole 188-byte packets over for sending. Never waits for the
  // network for long: what the connection cannot take is dropped, whole,
  // and counted. Fails when the connection is gone or the bytes are not
  // whole packets; the caller then closes this sender.
  virtual util::Status send(std::string_view tsPackets) = 0;

  // The connection's figures now. Safe from any task.
  virtual NetworkFigures figures() = 0;

  // Sends what is still held, waits a bounded time (a few seconds) for the
  // site to acknowledge what was sent and to hand it on, and ends the
  // connection. Safe to call more than once and on a sender that never
  // opened.
  virtual void close() = 0;
};

}  // namespace engine
