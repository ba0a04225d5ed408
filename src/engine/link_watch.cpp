#include "engine/link_watch.h"

#include <algorithm>

#include "engine/srt_sender.h"
#include "util/text.h"

namespace engine {

namespace {

constexpr double kMessageKbits = static_cast<double>(kSrtMessage) * 8 / 1000;

}  // namespace

std::string slowSentence(double ackedKbps, double streamKbps) {
  return util::format(
      "Your upload is too slow for this quality: about %.1f of %.1f Mbit/s get through. Choose a lower "
      "quality.",
      ackedKbps / 1000, streamKbps / 1000);
}

SrtWatch::SrtWatch(std::chrono::steady_clock::time_point begun, double streamKbps)
    : lastMove_(begun), lastAt_(begun), streamKbps_(streamKbps) {}

LinkVerdict SrtWatch::judge(const NetworkFigures& f, int quietBeats, std::chrono::steady_clock::time_point now) {
  LinkVerdict v;
  const double seconds = std::max(std::chrono::duration<double>(now - lastAt_).count(), 1e-3);
  lastAt_ = now;
  const std::uint64_t acked = std::max(f.acknowledged, acknowledged_);
  const double ackedKbits = static_cast<double>(acked - acknowledged_) * kMessageKbits;
  v.moved = acked > acknowledged_;
  acknowledged_ = acked;
  if (v.moved) lastMove_ = now;
  const bool lateNow = f.droppedLate > droppedLate_;
  const bool fullNow = f.droppedFull > droppedFull_;
  droppedLate_ = std::max(droppedLate_, f.droppedLate);
  droppedFull_ = std::max(droppedFull_, f.droppedFull);

  const double inputKbits = f.inputKbps * seconds;
  window_.push_back({ackedKbits, inputKbits});
  while (window_.size() > static_cast<std::size_t>(kSlowSpan)) window_.pop_front();
  double ackedSum = 0, inputSum = 0;
  for (const Second& s : window_) {
    ackedSum += s.ackedKbits;
    inputSum += s.inputKbits;
  }
  const double span = static_cast<double>(window_.size());
  const double ackedRate = ackedSum / span;
  const double inputRate = std::max(inputSum / span, 0.0);
  // Too slow: a whole span in which clearly less got through than was
  // sent. Back to normal after a whole span that carried the stream.
  const bool fullSpan = window_.size() == static_cast<std::size_t>(kSlowSpan);
  const bool short_ = inputRate > 0 && ackedRate < kSlowShare * inputRate;
  if (fullSpan && short_) {
    slow_ = true;
    fastSeconds_ = 0;
  } else if (slow_ && !short_ && ++fastSeconds_ >= kSlowSpan) {
    slow_ = false;
  }

  const bool sending = f.inputKbps > 0;
  const auto still = now - lastMove_;
  app::NetworkState& n = v.state;
  n.rttMs = f.rttMs;
  n.sendKbps = f.sendKbps;
  n.streamKbps = f.inputKbps;
  n.ackedKbps = ackedKbits / seconds;
  n.retransmittedPercent = f.retransmittedPercent;
  n.droppedLate = f.droppedLate;
  n.bufferMs = f.bufferedMs;
  n.droppedCopy = f.droppedFull * 7;  // a full buffer drops whole messages
  const auto latency = static_cast<std::uint64_t>(kSrtLatencyMs);
  if (slow_ || (sending && still >= std::chrono::seconds(2)) || lateNow || f.bufferedMs > latency / 2) {
    n.health = "bad";
  } else if (f.retransmittedPercent > 5 || f.rttMs > 300 || f.bufferedMs > 250 || fullNow) {
    n.health = "weak";
  } else {
    n.health = "good";
  }
  if (slow_) v.slow = slowSentence(ackedRate, inputRate > 0 ? inputRate : streamKbps_);

  if (sending && still >= kHungAfter) {
    v.restart = "the site acknowledged nothing for " + std::to_string(
                    std::chrono::duration_cast<std::chrono::seconds>(still).count()) + " s";
    v.restartSentence = "The site stopped taking the stream. Reconnecting.";
  } else if (quietBeats >= app::kQuietBeats) {
    v.restart = "the site said " + std::to_string(quietBeats) + " times in a row that it gets no stream";
    v.restartSentence = "The site is not receiving the stream. Reconnecting.";
  }
  return v;
}

std::string relayHealth(std::uint64_t backlogBytes, double streamKbps, bool droppedNow) {
  const double backlogMs = streamKbps > 0 ? static_cast<double>(backlogBytes) * 8 / streamKbps : 0;
  if (droppedNow || backlogMs > 2000) return "bad";
  if (backlogMs > 500) return "weak";
  return "good";
}

}  // namespace engine
