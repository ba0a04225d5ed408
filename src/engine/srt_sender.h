#pragma once
// The SRT sender: a live run's MPEG-TS copy to the site over SRT on libsrt,
// inside the encoder, so that no secret is on a command line: a caller,
// latency 2000 ms, connection time-out 8000 ms, AES-128 when the site gives a
// passphrase.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/sender.h"
#include "engine/ts.h"
#include "util/result.h"
#include "util/thread_annotations.h"

namespace engine {

// The connection's settings, whatever the site's address says (parseSrtTarget).
inline constexpr int kSrtLatencyMs = 2000;
inline constexpr int kSrtConnectTimeoutMs = 8000;
inline constexpr int kSrtKeyLength = 16;
// How long close() waits for the site to acknowledge what was sent; it then
// waits for the site to deliver the last message, at most the latency more
// (SrtSender::close).
inline constexpr int kSrtLingerMs = 2000;
// The bytes of one SRT message.
inline constexpr std::size_t kSrtMessage = kPacketsPerMessage * ts::kPacketSize;
// The seconds over which the share of packets sent again is taken (six
// samples a second apart span five seconds).
inline constexpr std::size_t kRepeatWindowSamples = 6;

// Where and how to connect, from the site's SRT address.
struct SrtTarget {
  std::string host;  // a name or an address (an IPv6 one without brackets)
  int port = 0;
  std::string streamId;    // decoded; empty for none
  std::string passphrase;  // empty: not encrypted
  int keyLength = kSrtKeyLength;
  int latencyMs = kSrtLatencyMs;
  int connectTimeoutMs = kSrtConnectTimeoutMs;
  // One sentence for each part of the address that was ignored, for the
  // log. Names keys only, never a value that may be secret.
  std::vector<std::string> warnings;
};

// Reads the site's SRT address ("srt://host:port?streamid=...&...") with
// the site's passphrase (may be empty). With an `extraSuffix` the stream id
// is the extra rendition's, rewritten by extraTarget (engine/args.h): "_" and the suffix after each "r="
// field of a "#!::" stream id, or else after the whole id; an address without a stream id stays without one.
//
// The encoder always calls the site; the address cannot change that:
// - `streamid` is used, URL-decoded ("+" is a blank), as FFmpeg does;
// - `mode` (listener, rendezvous, caller) is ignored and reported, so a
//   site can never make the encoder listen;
// - `passphrase` is used only when the site gives none of its own (the
//   connection would fail or go out in the clear otherwise), and reported;
// - `pbkeylen` is used when it is 16, 24 or 32, else ignored and reported;
// - `latency` is ignored and reported: it is 2000 ms here, and SRT takes the
//   larger of both sides' latencies, so a site that wants more sets it on
//   its own side (FFmpeg read it in microseconds, an easy slip to make);
// - every other key (connect_timeout, transtype, ...) is ignored and
//   reported, as is a path after the port.
// The first of a repeated key counts. Fails on an address that is not
// srt://host:port with a port from 1 to 65535, on a stream id that does
// not decode or is longer than 512 bytes, and on a passphrase that is not
// 10 to 79 characters long.
util::Result<SrtTarget> parseSrtTarget(std::string_view address, std::string_view passphrase,
                                       std::string_view extraSuffix = {});

// The share of a part in a whole over the last few samples of their running
// totals (one sample a second): the packets sent again among those sent,
// say, over the last seconds rather than since the connection began, so
// that a burst of losses long past no longer weighs on the figure.
class RecentShare {
 public:
  explicit RecentShare(std::size_t samples) : samples_(samples) {}
  // Adds the totals as they stand now; gives the part's share of what the
  // whole grew by over the samples kept, in per cent (0 while it did not
  // grow).
  double add(std::uint64_t part, std::uint64_t whole);

 private:
  std::size_t samples_;
  std::deque<std::pair<std::uint64_t, std::uint64_t>> totals_;
};

// An SRT caller in live mode on libsrt. One task opens, sends and closes;
// figures() may be asked from any task. open() takes up to the connection
// time-out; close() usually about the latency after the last message, at
// most kSrtLingerMs + kSrtLatencyMs; the destructor closes.
//
// Pacing: libsrt's advice for live streams, a ceiling relative to the input
// (SRTO_MAXBW 0) of the input rate plus 25 % (SRTO_OHEADBW) for
// retransmissions, so that a burst of losses cannot flood a thin link with
// repeats. The input rate is libsrt's own estimate of what send() is given
// (SRTO_INPUTBW 0), which follows the copy as it really is (transport stream
// overhead, the extra rendition, the encoder's bursts above its average),
// with the expected stream rate as its floor (SRTO_MININPUTBW), so the
// ceiling is right from the first packet and does not sink while the
// picture is still. A fixed SRTO_INPUTBW would hold bursts back in the send
// buffer until they come too late.
class SrtSender : public Sender {
 public:
  // `streamBitsPerSecond`: the expected rate of everything the copy holds
  // (the renditions' picture and sound), 0 when unknown.
  SrtSender(SrtTarget target, std::int64_t streamBitsPerSecond);
  ~SrtSender() override;
  SrtSender(const SrtSender&) = delete;
  SrtSender& operator=(const SrtSender&) = delete;

  util::Status open() override;
  util::Status send(std::string_view tsPackets) override;
  NetworkFigures figures() override EXCLUDES(mu_);
  void close() override;

  // The expected rate of the copy from now on (the floor of the input rate
  // that the pacing follows), for a connection that changes rendition: a
  // lower one is paced below a link that cannot carry the full one. From
  // any task while open; fails when the library refuses it.
  util::Status setStreamRate(std::int64_t bitsPerSecond);

  // Ends an open() under way at once (it fails), and makes later ones fail;
  // from any task.
  void interrupt() EXCLUDES(connectMu_);

  // The library's socket while open, -1 otherwise (for tests).
  int socket() const { return sock_.load(); }

 private:
  util::Status connectTo(const void* addr, int len, int timeoutMs) EXCLUDES(connectMu_);
  util::Status sendMessage(std::string_view message);

  const SrtTarget target_;
  const std::int64_t streamRate_;
  std::atomic<int> sock_{-1};
  // The sending task's own:
  std::string held_;  // fewer than seven packets, waiting for the rest of a message
  std::chrono::steady_clock::time_point lastMessageAt_;  // when libsrt last took a message

  std::atomic<std::uint64_t> given_{0};        // bytes send() was given
  std::atomic<std::uint64_t> queued_{0};       // messages libsrt took
  std::atomic<std::uint64_t> droppedFull_{0};  // packets it could not take

  util::Mutex connectMu_;
  bool interrupted_ GUARDED_BY(connectMu_) = false;

  util::Mutex mu_;  // figures()' own memory between two calls
  std::chrono::steady_clock::time_point lastAt_ GUARDED_BY(mu_);
  std::uint64_t lastGiven_ GUARDED_BY(mu_) = 0;
  std::uint64_t lastSent_ GUARDED_BY(mu_) = 0;
  std::uint64_t lastRepeated_ GUARDED_BY(mu_) = 0;
  // Packets sent and reported lost in all, at the previous figures(): the
  // share lost is taken between two calls from the library's totals.
  std::int64_t lastPackets_ GUARDED_BY(mu_) = 0;
  std::int64_t lastLost_ GUARDED_BY(mu_) = 0;
  std::uint64_t acknowledged_ GUARDED_BY(mu_) = 0;
  // The share sent again over the last seconds.
  RecentShare repeated_ GUARDED_BY(mu_){kRepeatWindowSamples};
};

}  // namespace engine
