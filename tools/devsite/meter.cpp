/*
 * Turns byte counts into a bitrate: add() gathers them per stream in short buckets, and read()
 * sums the buckets inside the window and divides by the time they cover.
 */
#include "meter.h"

#include <algorithm>

namespace devsite {

namespace {
constexpr std::chrono::milliseconds kBucket{100};
}

void Meter::add(const std::string& stream, std::uint64_t bytes, Clock::time_point now) {
  util::MutexLock l(mu_);
  Track& t = tracks_[stream];
  // A pause longer than the window restarts the span, so the silence does not thin the new rate.
  if (t.total == 0 || now - t.last > kWindow) t.began = now;
  t.last = now;
  t.total += bytes;
  if (!t.chunks.empty() && now - t.chunks.back().first < kBucket) {
    t.chunks.back().second += bytes;
  } else {
    t.chunks.emplace_back(now, bytes);
  }
  while (!t.chunks.empty() && now - t.chunks.front().first > kWindow) t.chunks.pop_front();
}

Meter::Reading Meter::read(const std::string& stream, Clock::time_point now) const {
  util::MutexLock l(mu_);
  Reading r;
  auto it = tracks_.find(stream);
  if (it == tracks_.end()) return r;
  const Track& t = it->second;
  r.total = t.total;
  if (t.total == 0 || now - t.last > kLiveGap) return r;
  r.live = true;
  std::uint64_t bytes = 0;
  for (const auto& [at, n] : t.chunks) {
    if (now - at <= kWindow) bytes += n;
  }
  // 500,000 bytes within 2 s give 2000 kbps. Ten milliseconds after the start the divisor is 1 s,
  // which avoids a huge first reading.
  const auto span = std::clamp<Clock::duration>(now - t.began, std::chrono::seconds(1), kWindow);
  r.kbps = static_cast<double>(bytes) * 8.0 / 1000.0 / std::chrono::duration<double>(span).count();
  return r;
}

}  // namespace devsite
