#include "engine/link_watch.h"

#include <algorithm>

#include "engine/srt_sender.h"
#include "util/text.h"

namespace engine {

std::optional<std::string> quietReason(int quietBeats) {
  if (quietBeats < app::kQuietBeats) return std::nullopt;
  return "the site said " + std::to_string(quietBeats) + " times in a row that it gets no stream";
}

std::string slowSentence(double ackedKbps, double streamKbps) {
  return util::format(
      "Your upload is too slow for this quality: about %.1f of %.1f Mbit/s get through. Choose a lower "
      "quality.",
      ackedKbps / 1000, streamKbps / 1000);
}

SrtWatch::SrtWatch(std::chrono::steady_clock::time_point begun, double streamKbps)
    : lastMove_(begun), lastAt_(begun), streamKbps_(streamKbps) {}

LinkVerdict SrtWatch::judge(const NetworkFigures& f, int quietBeats,
                            std::chrono::steady_clock::time_point now) {
  LinkVerdict v;
  // A second much longer than a second is the encoder's own pause (the
  // computer slept, the process was held): the silence in it is not the
  // site's.
  if (now - lastAt_ > kOwnPause) lastMove_ = now;
  lastAt_ = now;
  const std::uint64_t acked = std::max(f.acknowledged, acknowledged_);
  v.moved = acked > acknowledged_ && f.acksReceived > acksReceived_;
  acknowledged_ = acked;
  acksReceived_ = std::max(acksReceived_, f.acksReceived);
  const bool lateNow = f.droppedLate > droppedLate_;
  const bool fullNow = f.droppedFull > droppedFull_;
  droppedLate_ = std::max(droppedLate_, f.droppedLate);
  droppedFull_ = std::max(droppedFull_, f.droppedFull);

  // What got through: what went out, less what the site reported lost (an
  // acknowledgement alone does not tell: a receiver acknowledges past the
  // packets it has given up).
  const double through = std::min(f.sendKbps * std::max(0.0, 1 - f.lostPercent / 100), f.inputKbps);
  // The site takes something: acknowledged, and not nearly all reported
  // lost (a site whose application no longer reads loses all it gets).
  if (v.moved && (f.inputKbps <= 0 || through >= kHungShare * f.inputKbps)) lastMove_ = now;
  // Too slow: kSlowSpan seconds in a row that did not carry the stream
  // (clearly less got through than was given, the send buffer held more
  // than half the latency, or packets were dropped as too late); back to
  // normal after as many that did.
  const auto latency = static_cast<std::uint64_t>(kSrtLatencyMs);
  const bool short_ =
      f.inputKbps > 0 && (through < kSlowShare * f.inputKbps || f.bufferedMs > latency / 2 || lateNow);
  shortSeconds_ = short_ ? shortSeconds_ + 1 : 0;
  fullSeconds_ = short_ ? 0 : fullSeconds_ + 1;
  if (shortSeconds_ >= kSlowSpan) slow_ = true;
  if (fullSeconds_ >= kSlowSpan) slow_ = false;
  window_.push_back({through, f.inputKbps});
  while (window_.size() > static_cast<std::size_t>(kSlowSpan)) window_.pop_front();
  double throughRate = 0, inputRate = 0;
  for (const Second& w : window_) {
    throughRate += w.throughKbps / static_cast<double>(window_.size());
    inputRate += w.inputKbps / static_cast<double>(window_.size());
  }

  const bool sending = f.inputKbps > 0;
  const auto still = now - lastMove_;
  app::NetworkState& n = v.state;
  n.rttMs = f.rttMs;
  n.sendKbps = f.sendKbps;
  n.streamKbps = f.inputKbps;
  n.throughKbps = through;
  n.retransmittedPercent = f.retransmittedPercent;
  n.droppedLate = f.droppedLate;
  n.lostPercent = f.lostPercent;
  n.bufferMs = f.bufferedMs;
  n.droppedCopy = f.droppedFull * 7;  // a full buffer drops whole messages
  if (slow_ || (sending && still >= std::chrono::seconds(2)) || lateNow || f.bufferedMs > latency / 2) {
    n.health = "bad";
  } else if (f.retransmittedPercent > 5 || f.rttMs > 300 || f.bufferedMs > 250 || fullNow) {
    n.health = "weak";
  } else {
    n.health = "good";
  }
  if (slow_) v.slow = slowSentence(throughRate, inputRate > 0 ? inputRate : streamKbps_);

  if (sending && still >= kHungAfter) {
    v.restart = "the site acknowledged nothing for " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(still).count()) + " s";
    v.restartSentence = "The site stopped taking the stream. Reconnecting.";
  } else if ((v.restart = quietReason(quietBeats))) {
    v.restartSentence = kQuietSentence;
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
