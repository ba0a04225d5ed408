#include "engine/splice.h"

#include <algorithm>
#include <utility>

#include "engine/ts.h"

namespace engine {
namespace {

using ts::kPacketSize;

bool isKey(std::string_view p, int videoPid, const std::optional<std::int64_t>& pts) {
  return pts.has_value() && ts::pidOf(p) == videoPid && ts::randomAccess(p);
}

}  // namespace

Splicer::Splicer(int first) : current_(first == 1 ? 1 : 0), wanted_(current_) {}

void Splicer::want(int source) { wanted_ = source == 1 ? 1 : 0; }

void Splicer::feed(int source, std::string_view packets, std::string& out) {
  const int s = source == 1 ? 1 : 0;
  for (; packets.size() >= kPacketSize; packets.remove_prefix(kPacketSize)) {
    const std::string_view p = packets.substr(0, kPacketSize);
    if (p.front() != ts::kSync) continue;
    packet(s, p, out);
  }
}

void Splicer::readTables(Copy& c, std::string_view p) {
  const int pid = ts::pidOf(p);
  if (pid == 0) {
    if (std::string_view pat = ts::sectionOf(p, 0x00); !pat.empty()) c.pmtPid = ts::pmtPidOf(pat);
  } else if (pid == c.pmtPid) {
    if (std::string_view pmt = ts::sectionOf(p, 0x02); !pmt.empty()) {
      c.streams.clear();
      c.videoPid = -1;
      for (const auto& [type, streamPid] : ts::streamsOf(pmt)) {
        if (type == ts::kStreamTypeH264 && c.videoPid < 0) c.videoPid = streamPid;
        c.streams.insert(streamPid);
      }
    }
  }
}

void Splicer::packet(int source, std::string_view p, std::string& out) {
  Copy& c = copies_[static_cast<std::size_t>(source)];
  readTables(c, p);
  const std::optional<std::int64_t> pts = ts::ptsOf(p);
  const bool key = isKey(p, c.videoPid, pts);

  if (change_ && wanted_ == current_) giveUp(out);
  if (change_ && source == current_ && key) {
    // A whole group of pictures went by without the new copy's key frame:
    // the old copy goes on, and this key frame is the next chance.
    giveUp(out);
  }
  if (change_) {
    if (source == current_) {
      oldPacket(p, key, out);
    } else {
      newPacket(p, key, pts, out);
    }
    return;
  }
  if (source != current_) {
    keep(c, p, key, pts);
    return;
  }
  if (key && wanted_ != current_) {
    const Copy& other = copies_[static_cast<std::size_t>(1 - current_)];
    // The new copy must not be past this picture already (its kept packets
    // begin at its latest key frame): then the next key frame is taken.
    if (!other.keptKey || ts::atOrAfter(*pts, *other.keptKey)) {
      begin(*pts, out);
      oldPacket(p, key, out);
      return;
    }
  }
  emit(p, out);
}

void Splicer::keep(Copy& c, std::string_view p, bool key, std::optional<std::int64_t> pts) {
  if (key) {
    c.kept.assign(p);
    c.keptKey = pts;
    return;
  }
  if (!c.keptKey) return;
  if (c.kept.size() + p.size() > kKeepMax) {
    std::string().swap(c.kept);
    c.keptKey.reset();
    return;
  }
  c.kept += p;
}

void Splicer::begin(std::int64_t at, std::string& out) {
  Change fresh;
  fresh.at = at;
  change_ = std::move(fresh);
  Copy& other = copies_[static_cast<std::size_t>(1 - current_)];
  const std::string kept = std::exchange(other.kept, {});
  const std::optional<std::int64_t> keptKey = std::exchange(other.keptKey, std::nullopt);
  // The new copy's packets since its latest key frame, as if they came now.
  if (keptKey && *keptKey == at) {
    for (std::string_view rest = kept; rest.size() >= kPacketSize && change_;
         rest.remove_prefix(kPacketSize)) {
      const std::string_view p = rest.substr(0, kPacketSize);
      const std::optional<std::int64_t> pts = ts::ptsOf(p);
      newPacket(p, isKey(p, other.videoPid, pts), pts, out);
    }
  }
}

void Splicer::oldPacket(std::string_view p, bool key, std::string& out) {
  Change& ch = *change_;
  const Copy& c = copies_[static_cast<std::size_t>(current_)];
  const int pid = ts::pidOf(p);
  if (key) ch.moved.insert(pid);
  if (!c.streams.contains(pid) || ch.moved.contains(pid)) {
    // Tables and the streams that have moved over: held until the change
    // is complete, for a change given up.
    ch.oldHeld += p;
  } else if (const auto pts = ts::ptsOf(p); pts && ts::atOrAfter(*pts, ch.at)) {
    ch.moved.insert(pid);
    ch.oldHeld += p;
  } else {
    emit(p, out);
  }
  if (ch.oldHeld.size() > kHoldMax) {
    giveUp(out);
    return;
  }
  release(out);
}

void Splicer::newPacket(std::string_view p, bool key, std::optional<std::int64_t> pts, std::string& out) {
  Change& ch = *change_;
  const Copy& c = copies_[static_cast<std::size_t>(1 - current_)];
  const int pid = ts::pidOf(p);
  if (!ch.newBegun) {
    if (!key) return;  // before the picture of the change
    if (*pts != ch.at) {
      // The new copy has no key frame at that picture.
      if (ts::atOrAfter(*pts, ch.at)) giveUp(out);
      return;
    }
    ch.newBegun = true;
  }
  if (c.streams.contains(pid) && !ch.newOpened.contains(pid)) {
    // A stream of the new copy begins at its first PES packet at or after
    // the change; what comes before it, the old copy has sent.
    if (!pts || !ts::atOrAfter(*pts, ch.at)) return;
    ch.newOpened.insert(pid);
  }
  ch.newHeld += p;
  if (ch.newHeld.size() > kHoldMax) {
    giveUp(out);
    return;
  }
  release(out);
}

// Sends the new copy's held packets whose streams have moved over, in their
// order, and completes the change once every stream has.
void Splicer::release(std::string& out) {
  Change& ch = *change_;
  if (!ch.newBegun) return;
  const Copy& next = copies_[static_cast<std::size_t>(1 - current_)];
  std::size_t at = 0;
  for (; at + kPacketSize <= ch.newHeld.size(); at += kPacketSize) {
    const std::string_view p = std::string_view(ch.newHeld).substr(at, kPacketSize);
    const int pid = ts::pidOf(p);
    if (next.streams.contains(pid) && !ch.moved.contains(pid)) break;
    emit(p, out);
  }
  ch.newHeld.erase(0, at);

  const Copy& old = copies_[static_cast<std::size_t>(current_)];
  const auto all = [](const std::set<int>& of, const std::set<int>& in) {
    return std::all_of(of.begin(), of.end(), [&](int pid) { return in.contains(pid); });
  };
  if (all(old.streams, ch.moved) && all(next.streams, ch.newOpened)) finish(out);
}

void Splicer::finish(std::string& out) {
  std::string rest = std::move(change_->newHeld);
  change_.reset();
  current_ = 1 - current_;
  changes_++;
  for (std::string_view p = rest; p.size() >= kPacketSize; p.remove_prefix(kPacketSize)) {
    emit(p.substr(0, kPacketSize), out);
  }
}

void Splicer::giveUp(std::string& out) {
  const std::string held = std::move(change_->oldHeld);
  change_.reset();
  for (std::string_view p = held; p.size() >= kPacketSize; p.remove_prefix(kPacketSize)) {
    emit(p.substr(0, kPacketSize), out);
  }
}

void Splicer::emit(std::string_view p, std::string& out) {
  out += p;
  char* w = out.data() + out.size() - kPacketSize;
  const int pid = ts::pidOf(p);
  const auto it = counters_.find(pid);
  if (it == counters_.end()) {
    counters_.emplace(pid, ts::continuityOf(p));
    return;
  }
  // A packet without payload repeats its PID's counter.
  const unsigned next = ts::hasPayload(p) ? (it->second + 1) & 0x0F : it->second;
  ts::setContinuity(w, next);
  it->second = next;
}

}  // namespace engine
