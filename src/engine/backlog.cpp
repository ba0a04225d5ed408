/*
 * Queues transport stream packets until they are taken for sending, and can drop whole stretches
 * up to the next video key frame. push reads the tables, which tell the streams apart, and
 * appends; skipToKeyFrame marks packets as left out, and take hands out the rest. Marked packets
 * keep their place in the queue, because take must count them to renumber the packets that follow.
 */
#include "engine/backlog.h"

#include <algorithm>

#include "engine/ts.h"

namespace engine {

using ts::kPacketSize;

void Backlog::readTables(std::string_view p) {
  const int pid = ts::pidOf(p);
  if (pid == 0) {
    if (const std::string_view pat = ts::sectionOf(p, 0x00); !pat.empty()) pmtPid_ = ts::pmtPidOf(pat);
  } else if (pid == pmtPid_) {
    if (const std::string_view pmt = ts::sectionOf(p, 0x02); !pmt.empty()) {
      streams_.clear();
      videoPid_ = -1;
      for (const auto& [type, streamPid] : ts::streamsOf(pmt)) {
        streams_.insert(streamPid);
        if (type == ts::kStreamTypeH264 && videoPid_ < 0) videoPid_ = streamPid;
      }
    }
  }
}

// Needs skip_ to be set. Until the key frame, a stream is cut from its next unit start, so a unit
// under way still goes out whole. The key frame brings the video back at once, and each other cut
// stream returns at its own next unit start.
bool Backlog::leaveOut(std::string_view p) {
  Skip& s = *skip_;
  const int pid = ts::pidOf(p);
  if (streams_.count(pid) == 0) return false;  // the tables and anything else go on
  const bool starts = ts::startsUnit(p);
  bool out = false;
  if (!s.keyCame) {
    if (pid == videoPid_ && starts && ts::randomAccess(p)) {
      s.keyCame = true;
      s.cutting.erase(pid);
    } else if (starts || s.cutting.count(pid) != 0) {
      s.cutting.insert(pid);
      out = true;
    }
  } else if (s.cutting.count(pid) != 0) {
    if (starts) {
      s.cutting.erase(pid);
    } else {
      out = true;
    }
  }
  // This ends the life of what s refers to, so s must not be used after it.
  if (s.keyCame && s.cutting.empty()) skip_.reset();
  return out;
}

void Backlog::push(std::string_view packets, Clock::time_point at) {
  for (; packets.size() >= kPacketSize; packets.remove_prefix(kPacketSize)) {
    const std::string_view p = packets.substr(0, kPacketSize);
    if (p.front() != ts::kSync) continue;
    readTables(p);
    Held h;
    std::copy(p.begin(), p.end(), h.bytes.begin());
    h.at = at;
    h.left = skip_ && leaveOut(p);
    if (h.left) {
      skipped_++;
    } else {
      live_++;
    }
    held_.push_back(h);
  }
}

std::size_t Backlog::bytes() const { return live_ * kPacketSize; }

std::optional<Backlog::Clock::time_point> Backlog::oldest() const {
  for (const Held& h : held_) {
    if (!h.left) return h.at;
  }
  return std::nullopt;
}

// Here n counts packets, and those left out do not use it up. The result is the arrival time of
// the first packet handed out, or the current time if there was none.
Backlog::Clock::time_point Backlog::take(std::size_t n, std::string& out) {
  std::optional<Clock::time_point> first;
  while (n > 0 && !held_.empty()) {
    Held& h = held_.front();
    const std::string_view p(h.bytes.data(), h.bytes.size());
    const int pid = ts::pidOf(p);
    if (h.left) {
      // Continuity counters have four bits and advance only on packets with payload, so the count
      // wraps at 16.
      if (ts::hasPayload(p)) mend_[pid] = (mend_[pid] + 1) & 0x0F;
    } else {
      if (const auto m = mend_.find(pid); m != mend_.end() && m->second != 0 && ts::hasPayload(p)) {
        // With 5 packets left out, counter 2 becomes (2 - 5) & 0x0F = 13, the number the first
        // missing one had. The shift stays for all later packets of that stream.
        ts::setContinuity(h.bytes.data(), (ts::continuityOf(p) - m->second) & 0x0F);
      }
      if (!first) first = h.at;
      out.append(h.bytes.data(), h.bytes.size());
      live_--;
      n--;
    }
    held_.pop_front();
  }
  // The places of packets left out at the front are no longer needed once
  // their counters are counted.
  while (!held_.empty() && held_.front().left) {
    const std::string_view p(held_.front().bytes.data(), kPacketSize);
    if (ts::hasPayload(p)) mend_[ts::pidOf(p)] = (mend_[ts::pidOf(p)] + 1) & 0x0F;
    held_.pop_front();
  }
  return first.value_or(Clock::now());
}

void Backlog::skipToKeyFrame() {
  // A skip under way goes on: a new one would forget the streams it is
  // in the middle of leaving out.
  if (videoPid_ < 0 || skip_) return;
  skip_ = Skip{};
  for (Held& h : held_) {
    // The key frame may already be queued, which can end the skip here; otherwise it stays set and
    // push carries it on.
    if (!skip_) break;
    if (h.left) continue;
    if (leaveOut(std::string_view(h.bytes.data(), h.bytes.size()))) {
      h.left = true;
      live_--;
      skipped_++;
    }
  }
}

}  // namespace engine
