#pragma once
// The judgement of a live connection from its figures, once a second: its
// health word, an upload too slow for the stream, and a site that takes
// nothing any more. Pure bookkeeping, without a clock or a socket of its
// own, so that each rule can be tried on made-up figures.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "app/app.h"
#include "engine/sender.h"

namespace engine {

// Nothing acknowledged, or less than kHungShare of the stream getting
// through, for this long while the stream is sent: the site (or the path to
// it) takes nothing, and the connection is begun again.
inline constexpr std::chrono::seconds kHungAfter{3};
inline constexpr double kHungShare = 0.1;
// Judgements further apart than this mean that the encoder itself was held
// still: the hang clock starts again.
inline constexpr std::chrono::seconds kOwnPause{3};
// Seconds in a row in which less than kSlowShare of the stream got through
// make an upload too slow for the stream; as many that carried it make it
// good again.
inline constexpr int kSlowSpan = 5;
inline constexpr double kSlowShare = 0.8;

// What the user reads when the site's answers say it gets nothing.
inline constexpr const char* kQuietSentence = "The site is not receiving the stream. Reconnecting.";

// The log's reason to begin a connection again when the site's heartbeat
// answers said `quietBeats` times in a row that it gets no stream, from
// app::kQuietBeats on; nullopt before.
std::optional<std::string> quietReason(int quietBeats);

// The verdict on one second.
struct LinkVerdict {
  app::NetworkState state;
  // Set when the connection must be begun again: the log's reason and the
  // sentence the user reads.
  std::optional<std::string> restart;
  std::string restartSentence;
  // Set while the upload is too slow: the sentence for the user, with the
  // two rates (the run stays "running").
  std::string slow;
  bool moved = false;    // the site acknowledged something since the last second
  bool lateNow = false;  // packets were dropped as too late in this second
};

// The sentence while the main connection carries the lower rendition
// (`size`, "640x360") because the upload is short.
std::string lowerSentence(const std::string& size);

// The sentence while the upload is too slow.
std::string slowSentence(double ackedKbps, double streamKbps);

// Judges one SRT connection. Health: "bad" while too slow, when the site
// took nothing for 2 s while sending, when packets were dropped as too late
// this second, or when the send buffer holds more than half the latency
// beyond a round trip;
// "weak" when more than 5 % of the packets were sent again, the round trip
// is above 300 ms, the send buffer holds more than 250 ms, or the buffer was
// full this second; else "good".
class SrtWatch {
 public:
  // `begun`: when the connection was opened; `streamKbps`: the expected rate
  // of the copy.
  SrtWatch(std::chrono::steady_clock::time_point begun, double streamKbps);

  // The figures of the second that ended at `now`, and the site's
  // heartbeat answers in a row that said it gets nothing.
  LinkVerdict judge(const NetworkFigures& f, int quietBeats, std::chrono::steady_clock::time_point now);

  // The connection carries another rendition from now on: whether the
  // upload is too slow is judged anew, after kSlowSpan seconds in which the
  // send buffer empties of the rendition before.
  void renditionChanged();

 private:
  struct Second {
    double throughKbps = 0;  // what got through in it
    double inputKbps = 0;    // what was given to send
  };
  std::chrono::steady_clock::time_point lastMove_;
  std::chrono::steady_clock::time_point lastAt_;
  double streamKbps_;
  std::uint64_t acknowledged_ = 0;
  std::uint64_t acksReceived_ = 0;
  std::uint64_t droppedLate_ = 0;
  std::uint64_t droppedFull_ = 0;
  std::deque<Second> window_;
  bool slow_ = false;
  int shortSeconds_ = 0;  // in a row that did not carry the stream
  int fullSeconds_ = 0;   // in a row that did
  int grace_ = 0;         // seconds left in which a short one is not counted
};

// Adaptive quality: seconds in a row that did not carry the stream after
// which the connection takes the lower rendition.
inline constexpr int kStepDownAfter = 3;
// The seconds over which the lower rendition's connection is judged for
// room for the full one again: at first kStepUpAfter; doubled, up to
// kStepUpLongest, each time the connection has to step down again within
// kFlapWindow of going up. It goes up when, over that window, no packet came
// too late, at least kStepUpShare of the seconds were quiet (the send buffer
// within kQuietBufferMs, the stream carried), and the middle of libsrt's
// estimates of the path is kStepUpRoom times the full rendition's rate: a
// busy computer's odd slow second does not start the wait again.
inline constexpr int kStepUpAfter = 10;
inline constexpr double kStepUpShare = 0.8;
inline constexpr int kStepUpLongest = 80;
inline constexpr std::chrono::seconds kFlapWindow{60};
// A second short enough to step down for: the site acknowledged something
// (a site that takes nothing is an outage, which the connection's watch
// ends, not a short upload), and less than kSlowShare of the stream went
// out, packets came too late, or the send buffer held more than this (a
// lossy path with a long round trip holds a second in it while it carries
// the stream well).
inline constexpr std::uint64_t kStepDownBufferMs = 1500;
// Room for the full rendition: libsrt's estimate of the path at least this
// many times the full rendition's rate (the pacing allows 25 % more for
// repeats), and the send buffer quiet.
inline constexpr double kStepUpRoom = 1.3;
inline constexpr std::uint64_t kQuietBufferMs = 250;

// A change of rendition and the figures that caused it, for the log.
struct StepChange {
  bool lower = false;  // the rendition to send from now on
  std::string why;
};

// Decides, once a second, which rendition a connection carries: the lower
// one after kStepDownAfter short seconds in a row (kStepDownBufferMs), the
// full one again once the path has shown room for it over a window
// (kStepUpAfter). Pure, like SrtWatch.
class QualityStep {
 public:
  // `fullKbps`: the full rendition's copy rate; `lower`: the rendition the
  // connection begins with.
  QualityStep(double fullKbps, bool lower);

  // The verdict of the second that ended at `now` and the path's estimated
  // capacity (kbit/s, 0 unknown); a change when there is one.
  std::optional<StepChange> judge(const LinkVerdict& v, double bandwidthKbps,
                                  std::chrono::steady_clock::time_point now);
  bool lower() const { return lower_; }

 private:
  // One second of the lower rendition's connection.
  struct Second {
    bool quiet = false;  // the send buffer quiet, the stream carried
    bool late = false;   // packets came too late
    double bandwidthKbps = 0;
  };
  double fullKbps_;
  bool lower_;
  int shortRun_ = 0;
  std::deque<Second> window_;  // the last upAfter_ seconds while lower
  int upAfter_ = kStepUpAfter;
  std::optional<std::chrono::steady_clock::time_point> wentUp_;
};

// The health of an RTMP relay from the forwarder's figures: "bad" when the
// backlog holds more than 2 s of the stream or packets were dropped this
// second, "weak" above half a second, else "good".
std::string relayHealth(std::uint64_t backlogBytes, double streamKbps, bool droppedNow);

// Judges RTMP relays once a second. A "bad" second is a short one. FLV does
// not carry a change of picture size well, so an upload short for
// kStepDownAfter seconds in a row first gives up the extra rendition's relay
// (when there is one and the user lets the encoder adjust the quality);
// short for kSlowSpan seconds in a row after that, the upload is too slow
// for the stream, as over SRT.
class RelayWatch {
 public:
  // `streamKbps`: the main copy's expected rate.
  RelayWatch(double streamKbps, bool canDropExtra);

  struct Verdict {
    std::string health;
    std::string slow;        // the sentence while too slow, with the rates
    bool dropExtra = false;  // end the extra rendition's relay now (once)
  };
  // `throughKbps`: what the main relay took in this second.
  Verdict judge(std::uint64_t backlogBytes, bool droppedNow, double throughKbps);

 private:
  double streamKbps_;
  bool canDropExtra_;
  int shortRun_ = 0;
  int fullRun_ = 0;
  bool slow_ = false;
  std::deque<double> through_;  // the last kSlowSpan seconds
};

}  // namespace engine
