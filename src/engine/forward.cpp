// The MPEG-TS copy of a live run, from the capture FFmpeg to the relay.

#include "engine/forward.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include "engine/ts.h"

namespace engine {
namespace {

using ts::kStreamTypeH264;
using ts::kSync;
using ts::pidOf;
using ts::pmtPidOf;
using ts::randomAccess;
using ts::sectionOf;
using ts::startsUnit;
using ts::streamsOf;

// Written bytes are let go of in steps of this size at the least, so that
// the queue is not moved for every write.
constexpr std::size_t kCompactAt = 1 << 20;
// A queue that has been emptied keeps at most this much memory.
constexpr std::size_t kQueueKept = 256 << 10;
// The capture FFmpeg writes its copy in many small pieces (one per packet of
// the muxer, about 150 a second); after a read that emptied the pipe the
// forwarder lets this much more gather before it looks again, so that it
// wakes some 40 times a second instead of once per piece. The pipe holds far
// more than that (1 MiB where the system lets the size be set, else at least
// 16 KiB, which grows to 64 KiB), so the capture FFmpeg does not wait.
constexpr auto kGather = std::chrono::milliseconds(20);
constexpr std::size_t kCopyPipeSize = 1 << 20;

}  // namespace

void TsCopy::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    if (!partial_.empty()) {
      const std::size_t take = std::min(ts::kPacketSize - partial_.size(), bytes.size());
      partial_.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      if (partial_.size() == ts::kPacketSize) {
        packet(partial_);
        partial_.clear();
      }
      continue;
    }
    if (bytes.front() != kSync) {
      const std::size_t sync = bytes.find(kSync);
      if (sync == std::string_view::npos) return;
      bytes.remove_prefix(sync);
    }
    while (bytes.size() >= ts::kPacketSize && bytes.front() == kSync) {
      packet(bytes.substr(0, ts::kPacketSize));
      bytes.remove_prefix(ts::kPacketSize);
    }
    if (bytes.size() < ts::kPacketSize && !bytes.empty() && bytes.front() == kSync) {
      partial_.assign(bytes);
      return;
    }
  }
}

void TsCopy::packet(std::string_view p) {
  packets_++;
  const int pid = pidOf(p);
  if (pid == 0) {
    if (std::string_view pat = sectionOf(p, 0x00); !pat.empty()) {
      pmtPid_ = pmtPidOf(pat);
      pat_.assign(p);
    }
  } else if (pid == pmtPid_) {
    if (std::string_view pmt = sectionOf(p, 0x02); !pmt.empty() && p != pmt_) {
      readPmt(pmt);
      pmt_.assign(p);
    }
  }
  const bool key = pid == videoPid_ && startsUnit(p) && randomAccess(p) && !pat_.empty() && !pmt_.empty();

  if (key) {
    cache_.assign(pat_);
    cache_ += pmt_;
    cache_ += p;
    cacheValid_ = true;
  } else if (cacheValid_) {
    if (cache_.size() + p.size() > kCacheMax) {
      cache_.clear();
      cacheValid_ = false;
    } else {
      cache_ += p;
    }
  }

  if (!attached_) return;
  if (finishes(p)) {
    if (queue_.size() - sent_ + p.size() <= kQueueMax) {
      queue_ += p;
    } else {
      // A PES packet this long is no picture; the relay does without it.
      streamOf(pid)->cut = Stream::Cut::resuming;
      dropped_++;
    }
    return;
  }
  if (waitingForKey_) {
    if (key) {
      restartQueueAt(p);
    } else {
      dropped_++;
    }
    return;
  }
  const std::size_t unsent = queue_.size() - sent_;
  // A relay that has not yet begun to write the previous group of pictures
  // when the next one starts, or that has left too much unread, skips ahead.
  if (key && queueHasKey_ && sent_ < lastKeyAt_) {
    dropUnsent();
    restartQueueAt(p);
    return;
  }
  if (unsent + p.size() > kQueueMax) {
    dropUnsent();
    if (finishes(p)) {
      queue_ += p;
    } else {
      dropped_++;
    }
    waitingForKey_ = true;
    return;
  }
  if (key) {
    lastKeyAt_ = queue_.size();
    queueHasKey_ = true;
  }
  enqueue(p);
}

void TsCopy::readPmt(std::string_view pmt) {
  std::vector<Stream> streams;
  videoPid_ = -1;
  for (const auto& [type, pid] : streamsOf(pmt)) {
    if (type == kStreamTypeH264 && videoPid_ < 0) videoPid_ = pid;
    const Stream* known = streamOf(pid);
    streams.push_back(known != nullptr ? *known : Stream{pid});
  }
  streams_ = std::move(streams);
  allBegun_ = std::all_of(streams_.begin(), streams_.end(), [](const Stream& s) { return s.begun; });
}

TsCopy::Stream* TsCopy::streamOf(int pid) {
  for (Stream& s : streams_) {
    if (s.pid == pid) return &s;
  }
  return nullptr;
}

// True when `p` continues a PES packet that the relay has begun and must get
// whole; the stream's next PES start ends that.
bool TsCopy::finishes(std::string_view p) {
  Stream* s = streamOf(pidOf(p));
  if (s == nullptr || s->cut != Stream::Cut::finishing) return false;
  if (!startsUnit(p)) return true;
  s->cut = Stream::Cut::resuming;
  return false;
}

// False when `p` is to be left out because its stream has not yet gone on
// after a drop, and `p` does not start a PES packet.
bool TsCopy::resumes(std::string_view p) {
  Stream* s = streamOf(pidOf(p));
  if (s == nullptr || s->cut == Stream::Cut::none) return true;
  if (!startsUnit(p)) return false;
  s->cut = Stream::Cut::none;
  return true;
}

void TsCopy::enqueue(std::string_view p) {
  if (resumes(p)) {
    queue_ += p;
  } else {
    dropped_++;
  }
}

void TsCopy::restartQueueAt(std::string_view key) {
  resumes(key);  // the main picture goes on here
  lastKeyAt_ = queue_.size();
  queueHasKey_ = true;
  queue_ += pat_;
  queue_ += pmt_;
  queue_ += key;
  waitingForKey_ = false;
}

void TsCopy::dropUnsent() {
  // The packet being written is finished, and so is each stream's PES packet
  // that the relay has begun; the rest of the unsent packets is dropped.
  const std::size_t keep = (sent_ + ts::kPacketSize - 1) / ts::kPacketSize * ts::kPacketSize;
  for (Stream& s : streams_) {
    if (s.cut == Stream::Cut::none) s.cut = s.begun ? Stream::Cut::finishing : Stream::Cut::resuming;
  }
  std::size_t end = keep;
  for (std::size_t at = keep; at < queue_.size(); at += ts::kPacketSize) {
    if (!finishes(std::string_view(queue_).substr(at, ts::kPacketSize))) {
      dropped_++;
      continue;
    }
    if (end != at) std::copy_n(queue_.data() + at, ts::kPacketSize, queue_.data() + end);
    end += ts::kPacketSize;
  }
  queue_.resize(std::min(end, queue_.size()));
  queueHasKey_ = false;
}

void TsCopy::attach() {
  attached_ = true;
  for (Stream& s : streams_) s = Stream{s.pid};
  allBegun_ = streams_.empty();
  queue_.clear();
  sent_ = 0;
  queueHasKey_ = false;
  waitingForKey_ = !cacheValid_;
  if (cacheValid_) {
    queue_ = cache_;
    lastKeyAt_ = 0;
    queueHasKey_ = true;
  }
}

void TsCopy::detach() {
  attached_ = false;
  waitingForKey_ = false;
  queueHasKey_ = false;
  std::string().swap(queue_);
  sent_ = 0;
}

std::string_view TsCopy::pending() const { return std::string_view(queue_).substr(sent_); }

// The packets from `from` to `to` in the queue have been written, in part at
// least; their streams are begun.
void TsCopy::noteWritten(std::size_t from, std::size_t to) {
  for (std::size_t at = from / ts::kPacketSize * ts::kPacketSize; at < to && !allBegun_;
       at += ts::kPacketSize) {
    Stream* s = streamOf(pidOf(std::string_view(queue_).substr(at, ts::kPacketSize)));
    if (s == nullptr || s->begun) continue;
    s->begun = true;
    allBegun_ = std::all_of(streams_.begin(), streams_.end(), [](const Stream& t) { return t.begun; });
  }
}

void TsCopy::consumed(std::size_t n) {
  const std::size_t before = sent_;
  sent_ = std::min(queue_.size(), sent_ + n);
  noteWritten(before, sent_);
  if (sent_ == queue_.size()) {
    // The burst of a new relay's first group of pictures is over: what the
    // queue holds from now on is a read's worth at a time.
    if (queue_.capacity() > kQueueKept) {
      std::string().swap(queue_);
    } else {
      queue_.clear();
    }
    sent_ = 0;
    queueHasKey_ = false;
    return;
  }
  if (sent_ < kCompactAt) return;
  // Whole packets only, so that packet boundaries stay at multiples of 188.
  const std::size_t gone = sent_ / ts::kPacketSize * ts::kPacketSize;
  queue_.erase(0, gone);
  sent_ -= gone;
  if (lastKeyAt_ >= gone) {
    lastKeyAt_ -= gone;
  } else {
    queueHasKey_ = false;
  }
}

CopyForwarder::CopyForwarder(int in, std::function<void(std::string_view)> tap)
    : in_(in), tap_(std::move(tap)) {
#ifdef F_SETPIPE_SZ
  (void)::fcntl(in_, F_SETPIPE_SZ, static_cast<int>(kCopyPipeSize));
#endif
  int fds[2];
  if (::pipe(fds) != 0) return;
  wake_[0].reset(fds[0]);
  wake_[1].reset(fds[1]);
  for (const util::Fd& fd : wake_) {
    if (::fcntl(fd.get(), F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(fd.get(), F_SETFL, O_NONBLOCK) != 0) {
      wake_[0].reset();
      wake_[1].reset();
      return;
    }
  }
}

// The relay input not yet taken and the wake-up pipe close with the members.
CopyForwarder::~CopyForwarder() { closeSink(); }

void CopyForwarder::attach(util::Fd relayStdin) {
  {
    util::MutexLock l(mu_);
    handover_ = std::move(relayStdin);  // closes one not yet taken
    closeAsked_ = false;
  }
  if (wake_[1]) {
    const char byte = 1;
    (void)::write(wake_[1].get(), &byte, 1);
  }
}

void CopyForwarder::detach() {
  {
    util::MutexLock l(mu_);
    handover_.reset();
    closeAsked_ = true;
  }
  if (wake_[1]) {
    const char byte = 1;
    (void)::write(wake_[1].get(), &byte, 1);
  }
}

void CopyForwarder::attach(std::shared_ptr<Sender> sender) {
  {
    util::MutexLock l(sendMu_);
    senderFresh_ = sender != nullptr;
    sender_ = std::move(sender);
    senderError_.reset();
  }
  if (wake_[1]) {
    const char byte = 1;
    (void)::write(wake_[1].get(), &byte, 1);
  }
}

std::optional<std::string> CopyForwarder::senderError() {
  util::MutexLock l(sendMu_);
  return senderError_;
}

void CopyForwarder::pumpSender() {
  util::MutexLock l(sendMu_);
  if (senderFresh_) {
    closeSink();
    copy_.attach();
    senderFresh_ = false;
    sending_ = true;
  }
  if (!sender_) {
    if (sending_) copy_.detach();
    sending_ = false;
    return;
  }
  const std::string_view out = copy_.pending();
  if (out.empty()) return;
  auto err = sender_->send(out);
  handed_ += out.size();
  copy_.consumed(out.size());
  if (err) {
    senderError_ = err->text;
    sender_.reset();
    copy_.detach();
    sending_ = false;
  }
}

void CopyForwarder::takeAttached() {
  util::Fd fd;
  bool close = false;
  {
    util::MutexLock l(mu_);
    fd = std::move(handover_);
    close = std::exchange(closeAsked_, false);
  }
  if (close && !fd) closeSink();
  if (!fd) return;
  {
    util::MutexLock l(sendMu_);
    sender_.reset();
    senderFresh_ = false;
    sending_ = false;
  }
  closeSink();
  const int flags = ::fcntl(fd.get(), F_GETFL);
  // A relay input that could block the copy is not used (it closes here).
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return;
  sink_ = std::move(fd);
  copy_.attach();
}

void CopyForwarder::closeSink() {
  if (!sink_) return;
  sink_.reset();
  copy_.detach();
}

void CopyForwarder::run() {
  // A relay that has gone away makes a write fail instead of ending the
  // process.
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);

  std::string buf(64 * 1024, '\0');
  bool inputOpen = true;
  bool gather = false;  // the last read emptied the pipe
  for (;;) {
    if (gather && inputOpen) std::this_thread::sleep_for(kGather);
    gather = false;
    takeAttached();
    pumpSender();
    backlog_ = copy_.pending().size();
    if (!inputOpen && (!sink_ || copy_.pending().empty())) break;

    pollfd fds[3];
    nfds_t n = 0;
    const int inAt = inputOpen ? static_cast<int>(n++) : -1;
    if (inAt >= 0) fds[inAt] = {in_, POLLIN, 0};
    const int wakeAt = wake_[0] ? static_cast<int>(n++) : -1;
    if (wakeAt >= 0) fds[wakeAt] = {wake_[0].get(), POLLIN, 0};
    const int sinkAt = sink_ ? static_cast<int>(n++) : -1;
    if (sinkAt >= 0)
      fds[sinkAt] = {sink_.get(), static_cast<short>(copy_.pending().empty() ? 0 : POLLOUT), 0};
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }

    if (wakeAt >= 0 && (fds[wakeAt].revents & POLLIN)) {
      char drain[64];
      while (::read(wake_[0].get(), drain, sizeof drain) > 0) {
      }
    }
    if (inAt >= 0 && fds[inAt].revents != 0) {
      const ssize_t got = ::read(in_, buf.data(), buf.size());
      if (got > 0) {
        const std::string_view piece(buf.data(), static_cast<std::size_t>(got));
        if (tap_) tap_(piece);
        copy_.feed(piece);
        packets_ = copy_.packets();
        dropped_ = copy_.dropped();
        gather = static_cast<std::size_t>(got) < buf.size() / 2;
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        inputOpen = false;
        ended_ = true;
      }
    }
    if (sinkAt >= 0) {
      const short ev = fds[sinkAt].revents;
      if (ev & (POLLERR | POLLHUP | POLLNVAL)) {
        closeSink();
      } else if ((ev & POLLOUT) && !copy_.pending().empty()) {
        const std::string_view out = copy_.pending();
        const ssize_t put = ::write(sink_.get(), out.data(), out.size());
        if (put > 0) {
          handed_ += static_cast<std::uint64_t>(put);
          copy_.consumed(static_cast<std::size_t>(put));
        } else if (put < 0 && errno != EINTR && errno != EAGAIN) {
          closeSink();
        }
      }
    }
  }
  // The relay reads the end of its input and finishes; a sender has had
  // everything.
  ended_ = true;
  pumpSender();
  closeSink();
  dropped_ = copy_.dropped();
  backlog_ = 0;
  finished_ = true;
}

}  // namespace engine
