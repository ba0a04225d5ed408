#pragma once
// Forwarding of a live run's MPEG-TS copy of one rendition from the capture
// FFmpeg to whoever sends it: the encoder's own sender (SRT) or a relay
// FFmpeg's standard input (RTMP). The capture FFmpeg must never wait for the
// network: the copy is read as fast as it comes, and what the sender or relay
// cannot take is dropped in whole 188-byte packets. Each begins at a key
// frame of the main picture, preceded by the program tables, so that the
// site can read the stream at once.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sender.h"
#include "util/fd.h"
#include "util/thread_annotations.h"

namespace engine {

// The bookkeeping of the copy, without any descriptor: whole packets in,
// the bytes for the current reader out (called the relay below: a relay
// FFmpeg's input, a sender, or the backup writer's file). It keeps the
// latest program tables (PAT and PMT), finds the main picture (the first
// H.264 stream of the PMT) and its key frames (a packet of that stream that
// starts a PES packet with the random access indicator set), and the packets
// since the latest key frame, so that a new relay begins with them instead
// of waiting up to a group of pictures. When packets for a relay are dropped, no stream's PES
// packet (a picture, a few sound frames) is cut in two: the relay still gets
// the rest of each one it has begun, and after the gap each stream goes on
// at its next PES start. A cut one would reach the site as a broken
// picture, while a whole one before a gap is either kept or left out whole
// by the relay. Used by one task at a time.
class TsCopy {
 public:
  // Longest stretch since a key frame that is kept for the next relay.
  static constexpr std::size_t kCacheMax = 4 << 20;
  // Most bytes queued for a relay that does not read.
  static constexpr std::size_t kQueueMax = 8 << 20;

  // Takes bytes of the copy as they were read; they need not end on a packet
  // boundary. Bytes before a sync byte (0x47) are skipped.
  void feed(std::string_view bytes);

  // A new relay: it gets the packets since the latest key frame, or when none
  // are kept, everything from the next key frame on. Any earlier relay's
  // queue is forgotten.
  void attach();
  // The relay is gone; nothing more is queued.
  void detach();
  bool attached() const { return attached_; }

  // The bytes queued for the relay and not yet written.
  std::string_view pending() const;
  // `n` bytes of pending() have been written.
  void consumed(std::size_t n);

  // The PID of the main picture; -1 until a PMT has named one.
  int videoPid() const { return videoPid_; }
  std::uint64_t packets() const { return packets_; }  // whole packets taken
  std::uint64_t dropped() const { return dropped_; }  // packets a relay did not get

 private:
  // An elementary stream of the PMT, as the current relay has had it.
  struct Stream {
    int pid = -1;
    bool begun = false;  // the relay has written a packet of it
    // After a drop: the relay still gets the rest of the PES packet it has
    // begun (finishing), then nothing up to the stream's next PES start
    // that it gets (resuming).
    enum class Cut { none, finishing, resuming } cut = Cut::none;
  };

  void packet(std::string_view p);
  void readPmt(std::string_view pmt);
  Stream* streamOf(int pid);
  void restartQueueAt(std::string_view key);
  void dropUnsent();
  bool finishes(std::string_view p);
  bool resumes(std::string_view p);
  void enqueue(std::string_view p);
  void noteWritten(std::size_t from, std::size_t to);

  std::string partial_;  // the start of a packet not yet complete
  std::string pat_, pmt_;
  int pmtPid_ = -1;
  int videoPid_ = -1;
  std::vector<Stream> streams_;
  bool allBegun_ = false;

  std::string cache_;  // tables and packets since the latest key frame
  bool cacheValid_ = false;

  bool attached_ = false;
  bool waitingForKey_ = false;
  std::string queue_;          // whole packets for the relay
  std::size_t sent_ = 0;       // bytes of queue_ written
  std::size_t lastKeyAt_ = 0;  // where the latest key frame stands in queue_
  bool queueHasKey_ = false;

  std::uint64_t packets_ = 0;
  std::uint64_t dropped_ = 0;
};

// The task that reads the copy from the capture FFmpeg's pipe and writes it
// to the standard input of the current relay, or hands it to the current
// sender. run() is the task; attach() may be called from any other task at
// any time. Never blocks the capture FFmpeg: writes to the relay do not
// wait, and a relay that does not read loses whole packets; a sender never
// waits (it drops what the network cannot take).
class CopyForwarder {
 public:
  // `in`: our reading end of the capture FFmpeg's copy; not owned. `tap`,
  // when given, gets every piece of the copy as read, on run()'s task (the
  // backup writer); it must not wait.
  explicit CopyForwarder(int in, std::function<void(std::string_view)> tap = {});
  ~CopyForwarder();
  CopyForwarder(const CopyForwarder&) = delete;
  CopyForwarder& operator=(const CopyForwarder&) = delete;

  // Takes over our end of a new relay's standard input; the relay gets the
  // copy from a key frame on. An earlier relay's input is closed, so that
  // relay reads the end of its input.
  void attach(util::Fd relayStdin) EXCLUDES(mu_, sendMu_);

  // Closes the current relay's input (the relay reads its end) and hands the
  // copy to nothing until the next attach().
  void detach() EXCLUDES(mu_);

  // Hands the copy to `sender` from a key frame on, in place of any earlier
  // relay input or sender; nullptr for none. Once this returns, run() no
  // longer touches a sender given before, which may then be closed.
  void attach(std::shared_ptr<Sender> sender) EXCLUDES(sendMu_);
  // The error of the current sender's last send once one failed (run() then
  // no longer uses that sender), else nullopt.
  std::optional<std::string> senderError() EXCLUDES(sendMu_);

  // Reads the copy until it ends, then writes what is queued to the current
  // relay until it has taken it or is gone, and closes the relay's input.
  void run();

  // True once the copy has ended (the capture FFmpeg has closed it); set
  // before the last relay's input is closed.
  bool ended() const { return ended_.load(); }
  std::uint64_t packets() const { return packets_.load(); }
  std::uint64_t dropped() const { return dropped_.load(); }
  // Bytes of the copy waiting for the current relay: its backlog.
  std::uint64_t backlog() const { return backlog_.load(); }
  // Bytes handed to relays and senders, in all: what the network took (a
  // relay's input takes what its connection takes).
  std::uint64_t handed() const { return handed_.load(); }
  // True once run() has returned: everything that could be handed on was.
  bool finished() const { return finished_.load(); }

 private:
  void takeAttached() EXCLUDES(mu_, sendMu_);
  void pumpSender() EXCLUDES(sendMu_);
  void closeSink();

  const int in_;
  const std::function<void(std::string_view)> tap_;
  // Wakes run() for a new relay at once; without it (no descriptor to be
  // had) the relay is taken at the next piece of the copy.
  util::Fd wake_[2];
  util::Mutex mu_;
  util::Fd handover_ GUARDED_BY(mu_);        // a relay input not yet taken by run()
  bool closeAsked_ GUARDED_BY(mu_) = false;  // detach(): the relay input is to be closed
  util::Fd sink_;                            // the current relay's input; run()'s alone
  TsCopy copy_;                              // run()'s alone
  // The sender and its state; held by run() while it sends, so that
  // attach() returns only once the earlier sender is no longer used.
  util::Mutex sendMu_;
  std::shared_ptr<Sender> sender_ GUARDED_BY(sendMu_);
  bool senderFresh_ GUARDED_BY(sendMu_) = false;  // run() has yet to begin it at a key frame
  bool sending_ GUARDED_BY(sendMu_) = false;      // copy_ is attached for a sender
  std::optional<std::string> senderError_ GUARDED_BY(sendMu_);
  std::atomic<bool> ended_{false};
  std::atomic<bool> finished_{false};
  std::atomic<std::uint64_t> backlog_{0};
  std::atomic<std::uint64_t> handed_{0};
  std::atomic<std::uint64_t> packets_{0};
  std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace engine
