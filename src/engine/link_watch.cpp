#include "engine/link_watch.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "engine/srt_sender.h"
#include "util/text.h"

namespace engine {

std::optional<std::string> quietReason(int quietBeats) {
  if (quietBeats < app::kQuietBeats) return std::nullopt;
  return "the site said " + std::to_string(quietBeats) + " times in a row that it gets no stream";
}

std::string lowerSentence(const std::string& size) {
  return "Your connection is slow: sending at " + size + " until it recovers.";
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

  // What got through: the stream's own bytes that went out, repeats left
  // out. Neither an acknowledgement (a receiver acknowledges past the
  // packets it has given up) nor the share reported lost (a receiver reports
  // each loss again until it is mended, so under heavy loss the reports
  // outnumber the packets) tells it; a link too thin for the stream leaves
  // less room for new packets as the repeats grow, and a site that no longer
  // reads closes its window to them.
  const double through = std::clamp(f.sendKbps - f.repeatKbps, 0.0, f.inputKbps);
  // The site takes something: acknowledged, and not nearly all reported
  // lost (a site whose application no longer reads loses all it gets).
  if (v.moved && (f.inputKbps <= 0 || through >= kHungShare * f.inputKbps)) lastMove_ = now;
  // Too slow: kSlowSpan seconds in a row that did not carry the stream
  // (clearly less got through than was given, the send buffer held more
  // than half the latency beyond a round trip, or packets were dropped as
  // too late); back to normal after as many that did. What was sent in the
  // last round trip, and a lost packet's wait for its repeat, stay in the
  // send buffer on a long path that carries the stream well.
  const auto latency = static_cast<std::uint64_t>(kSrtLatencyMs);
  const std::uint64_t behind = latency / 2 + static_cast<std::uint64_t>(std::max(f.rttMs, 0.0));
  const bool short_ =
      f.inputKbps > 0 && (through < kSlowShare * f.inputKbps || f.bufferedMs > behind || lateNow);
  v.lateNow = lateNow;
  if (grace_ > 0) {
    grace_--;
  } else {
    shortSeconds_ = short_ ? shortSeconds_ + 1 : 0;
  }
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
  n.droppedCopy = f.droppedFull * kPacketsPerMessage;  // a full buffer drops whole messages
  if (slow_ || (sending && still >= std::chrono::seconds(2)) || lateNow || f.bufferedMs > behind) {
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

void SrtWatch::renditionChanged() {
  slow_ = false;
  shortSeconds_ = 0;
  fullSeconds_ = 0;
  window_.clear();
  grace_ = kSlowSpan;
}

QualityStep::QualityStep(double fullKbps, bool lower) : fullKbps_(fullKbps), lower_(lower) {}

std::optional<StepChange> QualityStep::judge(const LinkVerdict& v, double bandwidthKbps,
                                             std::chrono::steady_clock::time_point now) {
  const app::NetworkState& n = v.state;
  const bool carried =
      !(n.throughKbps < kSlowShare * n.streamKbps || v.lateNow || n.bufferMs > kStepDownBufferMs);
  const bool short_ = n.streamKbps > 0 && v.moved && !carried;
  if (!lower_) {
    shortRun_ = short_ ? shortRun_ + 1 : 0;
    if (shortRun_ < kStepDownAfter) return std::nullopt;
    shortRun_ = 0;
    window_.clear();
    lower_ = true;
    if (wentUp_ && now - *wentUp_ < kFlapWindow) upAfter_ = std::min(2 * upAfter_, kStepUpLongest);
    return StepChange{
        true,
        util::format("%d s in a row short: %.0f of %.0f kbit/s got through, %llu ms in the "
                     "send buffer, %llu packets dropped as too late",
                     kStepDownAfter, n.throughKbps, n.streamKbps, static_cast<unsigned long long>(n.bufferMs),
                     static_cast<unsigned long long>(n.droppedLate))};
  }
  window_.push_back({carried && n.bufferMs <= kQuietBufferMs, v.lateNow, bandwidthKbps});
  while (window_.size() > static_cast<std::size_t>(upAfter_)) window_.pop_front();
  if (window_.size() < static_cast<std::size_t>(upAfter_)) return std::nullopt;
  int quiet = 0;
  std::vector<double> estimates;
  for (const Second& s : window_) {
    if (s.late) return std::nullopt;
    if (s.quiet) quiet++;
    estimates.push_back(s.bandwidthKbps);
  }
  std::nth_element(estimates.begin(), estimates.begin() + static_cast<std::ptrdiff_t>(estimates.size() / 2),
                   estimates.end());
  const double path = estimates[estimates.size() / 2];
  if (quiet < kStepUpShare * upAfter_ || path < kStepUpRoom * fullKbps_) return std::nullopt;
  window_.clear();
  lower_ = false;
  wentUp_ = now;
  return StepChange{
      false, util::format("room over %d s: %d of them quiet, the path carries about %.0f kbit/s, "
                          "the full rendition needs %.0f, %llu ms in the send buffer",
                          upAfter_, quiet, path, fullKbps_, static_cast<unsigned long long>(n.bufferMs))};
}

std::string relayHealth(std::uint64_t backlogBytes, double streamKbps, bool droppedNow) {
  const double backlogMs = streamKbps > 0 ? static_cast<double>(backlogBytes) * 8 / streamKbps : 0;
  if (droppedNow || backlogMs > 2000) return "bad";
  if (backlogMs > 500) return "weak";
  return "good";
}

}  // namespace engine

namespace engine {

RelayWatch::RelayWatch(double streamKbps, bool canDropExtra)
    : streamKbps_(streamKbps), canDropExtra_(canDropExtra) {}

RelayWatch::Verdict RelayWatch::judge(std::uint64_t backlogBytes, bool droppedNow, double throughKbps) {
  Verdict v;
  v.health = relayHealth(backlogBytes, streamKbps_, droppedNow);
  const bool short_ = v.health == "bad";
  shortRun_ = short_ ? shortRun_ + 1 : 0;
  fullRun_ = short_ ? 0 : fullRun_ + 1;
  through_.push_back(throughKbps);
  while (through_.size() > static_cast<std::size_t>(kSlowSpan)) through_.pop_front();
  if (canDropExtra_ && shortRun_ >= kStepDownAfter) {
    // What the extra relay took is the main one's now; it gets its time.
    canDropExtra_ = false;
    v.dropExtra = true;
    shortRun_ = 0;
  }
  if (shortRun_ >= kSlowSpan) slow_ = true;
  if (fullRun_ >= kSlowSpan) slow_ = false;
  if (slow_) {
    double mean = 0;
    for (double t : through_) mean += t / static_cast<double>(through_.size());
    v.slow = slowSentence(mean, streamKbps_);
  }
  return v;
}

}  // namespace engine
