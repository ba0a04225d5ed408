// The judgement of a connection from its figures, second by second.

#include "engine/link_watch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/srt_sender.h"

namespace engine {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// One second of a connection as libsrt would tell it.
struct Second {
  double inputKbps = 3000;  // the stream given to send
  double ackedKbps = 3000;  // what the site acknowledged in it
  double sendKbps = -1;     // what went out, repeats included; -1: as acknowledged
  double lost = 0;          // share of it reported lost
  double repeatKbps = 0;    // what of sendKbps was sent again
  double rttMs = 10;
  double retransmitted = 0;
  std::uint64_t lateDrops = 0;  // new in this second
  std::uint64_t bufferMs = 20;
  int quietBeats = 0;
};

struct Outcome {
  std::string health;  // of the last second
  bool restart = false;
  std::string restartSentence;
  bool slow = false;
};

// Feeds the seconds to a watch and gives the verdict of the last one, or of
// the first that asked for a restart.
Outcome judgeAll(const std::vector<Second>& seconds) {
  const auto begun = Clock::now();
  SrtWatch watch(begun, 3000);
  NetworkFigures f;
  double ackedMessages = 0;
  Outcome out;
  for (std::size_t i = 0; i < seconds.size(); i++) {
    const Second& s = seconds[i];
    ackedMessages += s.ackedKbps / (static_cast<double>(kSrtMessage) * 8 / 1000);
    f.valid = true;
    f.inputKbps = s.inputKbps;
    f.sendKbps = s.sendKbps < 0 ? s.ackedKbps : s.sendKbps;
    f.lostPercent = s.lost;
    f.repeatKbps = s.repeatKbps;
    f.rttMs = s.rttMs;
    f.retransmittedPercent = s.retransmitted;
    f.droppedLate += s.lateDrops;
    f.bufferedMs = s.bufferMs;
    f.acknowledged = static_cast<std::uint64_t>(ackedMessages);
    if (s.ackedKbps > 0) f.acksReceived += 100;
    const LinkVerdict v = watch.judge(f, s.quietBeats, begun + std::chrono::seconds(i + 1));
    out.health = v.state.health;
    out.slow = !v.slow.empty();
    if (v.restart) {
      out.restart = true;
      out.restartSentence = v.restartSentence;
      return out;
    }
  }
  return out;
}

std::vector<Second> repeat(int n, Second s) { return std::vector<Second>(static_cast<std::size_t>(n), s); }

std::vector<Second> operator+(std::vector<Second> a, const std::vector<Second>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(SrtWatch, JudgesEachKindOfConnection) {
  const Second clean;
  Second nothing = clean;
  nothing.ackedKbps = 0;
  Second thin = clean;
  thin.ackedKbps = 1000;
  thin.bufferMs = 1900;
  thin.lateDrops = 40;
  Second lossy = clean;  // 5 % loss at a 200 ms round trip: repeats, all gets through
  lossy.rttMs = 200;
  lossy.retransmitted = 6;
  lossy.sendKbps = 3180;
  lossy.repeatKbps = 180;
  lossy.bufferMs = 230;
  Second far = clean;
  far.rttMs = 400;
  // 5 % loss at 600 ms: all gets through, with 1.3 s in the send buffer.
  Second farLossy = lossy;
  farLossy.rttMs = 600;
  farLossy.bufferMs = 1300;
  Second quiet = clean;
  quiet.quietBeats = app::kQuietBeats;
  Second almost = clean;
  almost.quietBeats = app::kQuietBeats - 1;
  Second idle = clean;  // nothing to send, nothing acknowledged
  idle.inputKbps = 0;
  idle.ackedKbps = 0;
  Second late = clean;
  late.lateDrops = 3;
  // The site's application no longer reads: it acknowledges past what it
  // loses, loses all, and its closed window lets nothing new go out.
  Second deaf = clean;
  deaf.sendKbps = 3300;
  deaf.repeatKbps = 3250;
  deaf.lost = 95;
  // A link capped at a third of the stream: the site acknowledges past
  // what it gave up; the repeats leave room for a third of the stream.
  Second capped = clean;
  capped.sendKbps = 3600;
  capped.repeatKbps = 2600;
  capped.lost = 56;
  capped.bufferMs = 900;
  // The first seconds of a cap: the site reports every loss again and again
  // (more reports than packets), while much of the stream still goes out.
  Second congested = clean;
  congested.sendKbps = 3800;
  congested.repeatKbps = 1800;
  congested.lost = 100;
  congested.bufferMs = 1500;

  const struct {
    const char* name;
    std::vector<Second> seconds;
    Outcome want;
  } cases[] = {
      {"clean", repeat(20, clean), {"good", false, "", false}},
      {"5 % loss at 200 ms: weak, never slow or restarted", repeat(30, lossy), {"weak", false, "", false}},
      {"a far site is weak", repeat(5, far), {"weak", false, "", false}},
      {"a far lossy site that gets it all is weak, never slow",
       repeat(10, farLossy),
       {"weak", false, "", false}},
      {"late drops are bad for that second", repeat(3, clean) + repeat(1, late), {"bad", false, "", false}},
      {"nothing acknowledged for 2 s is bad",
       repeat(3, clean) + repeat(2, nothing),
       {"bad", false, "", false}},
      {"nothing acknowledged for 3 s while sending: restart",
       repeat(3, clean) + repeat(3, nothing),
       {"bad", true, "The site stopped taking the stream. Reconnecting.", false}},
      {"a site that loses all it gets for 3 s: restart",
       repeat(3, clean) + repeat(3, deaf),
       {"bad", true, "The site stopped taking the stream. Reconnecting.", false}},
      {"loss reports beyond the packets sent are no hang",
       repeat(3, clean) + repeat(4, congested),
       {"bad", false, "", false}},
      {"nothing to send is not a hang", repeat(3, clean) + repeat(10, idle), {"good", false, "", false}},
      {"the site says three times it gets nothing: restart",
       repeat(3, clean) + repeat(1, quiet),
       {"good", true, "The site is not receiving the stream. Reconnecting.", false}},
      {"twice is not enough", repeat(3, clean) + repeat(3, almost), {"good", false, "", false}},
      {"a thin link for 4 s is not yet slow", repeat(5, clean) + repeat(3, thin), {"bad", false, "", false}},
      {"a thin link for 5 s is too slow", repeat(5, clean) + repeat(6, thin), {"bad", false, "", true}},
      {"a capped link is too slow though acknowledged",
       repeat(5, clean) + repeat(5, capped),
       {"bad", false, "", true}},
      {"slow until a whole span carried the stream",
       repeat(8, thin) + repeat(4, clean),
       {"bad", false, "", true}},
      {"back to normal after a whole span", repeat(8, thin) + repeat(6, clean), {"good", false, "", false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome got = judgeAll(c.seconds);
    EXPECT_EQ(got.health, c.want.health);
    EXPECT_EQ(got.restart, c.want.restart);
    EXPECT_EQ(got.restartSentence, c.want.restartSentence);
    EXPECT_EQ(got.slow, c.want.slow);
  }
}

// The encoder itself held still (a computer that slept): the long second
// after it is not counted against the site.
TEST(SrtWatch, TheEncodersOwnPauseIsNotTheSites) {
  const auto begun = Clock::now();
  SrtWatch watch(begun, 3000);
  NetworkFigures f;
  f.valid = true;
  f.inputKbps = 3000;
  f.sendKbps = 3000;
  f.acknowledged = 100;
  f.acksReceived = 100;
  EXPECT_FALSE(watch.judge(f, 0, begun + 1s).restart);
  // Ten seconds later, nothing new acknowledged yet.
  EXPECT_FALSE(watch.judge(f, 0, begun + 11s).restart);
  EXPECT_FALSE(watch.judge(f, 0, begun + 12s).restart);
  // Still nothing three seconds after the pause: now it is the site.
  EXPECT_TRUE(watch.judge(f, 0, begun + 14s).restart);
}

TEST(SrtWatch, TheSlowSentenceGivesBothRates) {
  EXPECT_EQ(slowSentence(1040, 2900),
            "Your upload is too slow for this quality: about 1.0 of 2.9 Mbit/s get through. Choose a lower "
            "quality.");
}

TEST(RelayHealth, FromTheBacklog) {
  const struct {
    std::uint64_t backlog;
    bool dropped;
    const char* want;
  } cases[] = {
      {0, false, "good"},
      {100 * 1000, false, "good"},  // 0.27 s at 3000 kbit/s
      {300 * 1000, false, "weak"},  // 0.8 s
      {800 * 1000, false, "bad"},   // 2.1 s
      {0, true, "bad"},
  };
  for (const auto& c : cases) EXPECT_EQ(relayHealth(c.backlog, 3000, c.dropped), c.want) << c.backlog;
}

// Which rendition a connection carries, second by second: down after three
// short seconds in which the site took something, up once ten seconds show
// room (libsrt's estimate of the path well above the full rendition, the
// send buffer mostly quiet, nothing too late), and a flapping link made to
// wait longer each time.
TEST(QualityStep, StepsDownAndUpWithHysteresis) {
  struct Tick {
    double throughKbps = 2900;  // of a stream of 2900
    double bandwidth = 50000;
    std::uint64_t bufferMs = 20;
    bool late = false;
    bool moved = true;  // the site acknowledged something
  };
  const Tick fine, shortSecond{1500, 1500, 1600}, capped{1000, 1500, 20}, fullBuffer{2900, 50000, 600};
  // A busy computer: a second now and then with the send buffer fuller, or
  // a low estimate of the path.
  const Tick busy{2900, 50000, 400}, lowEstimate{2900, 2000, 20}, lateFine{2900, 50000, 20, true};
  // The site froze: what went out is not acknowledged, it piles up in the
  // send buffer and comes too late.
  const Tick frozen{2900, 50000, 1852, true, false};
  // 5 % loss at a 200 ms round trip: a second of the stream waits for its
  // repeats while all of it gets through.
  const Tick lossy{2900, 50000, 1100}, lateOnly{2900, 50000, 20, true}, thin{2000, 50000, 20};
  const auto ticks = [](int n, Tick t) { return std::vector<Tick>(static_cast<std::size_t>(n), t); };
  const auto plus = [](std::vector<Tick> a, const std::vector<Tick>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const struct {
    const char* name;
    std::vector<Tick> seconds;
    std::vector<int> changesAt;  // the seconds (from 1) with a change
  } cases[] = {
      {"a clean link never changes", ticks(60, fine), {}},
      {"two short seconds are not enough", plus(ticks(2, shortSecond), ticks(20, fine)), {}},
      {"three are", plus(ticks(3, shortSecond), ticks(3, capped)), {3}},
      {"a lossy path that carries the stream stays", ticks(30, lossy), {}},
      {"late drops are short", ticks(3, lateOnly), {3}},
      {"too little going out is short", ticks(3, thin), {3}},
      {"the estimate under a cap keeps it down", plus(ticks(3, shortSecond), ticks(60, capped)), {3}},
      {"ten seconds with room bring it back", plus(ticks(3, shortSecond), ticks(10, fine)), {3, 13}},
      {"a full send buffer is no room", plus(ticks(3, shortSecond), ticks(30, fullBuffer)), {3}},
      {"a busy computer's odd second does not hold it down",
       plus(ticks(3, shortSecond),
            plus(plus(ticks(4, fine), ticks(1, busy)), plus(ticks(1, lowEstimate), ticks(4, fine)))),
       {3, 13}},
      {"half the seconds without room keep it down",
       plus(ticks(3, shortSecond),
            plus(plus(ticks(5, fine), ticks(5, busy)), plus(ticks(5, fine), ticks(5, busy)))),
       {3}},
      {"mostly low estimates keep it down", plus(ticks(3, shortSecond), ticks(30, lowEstimate)), {3}},
      {"a late drop in the window holds it down until it has passed",
       plus(ticks(3, shortSecond), plus(plus(ticks(9, fine), ticks(1, lateFine)), ticks(10, fine))),
       {3, 23}},
      {"a site that takes nothing is an outage, not a short upload", ticks(10, frozen), {}},
      {"down again soon after going up: twenty seconds the next time",
       plus(plus(ticks(3, shortSecond), ticks(10, fine)), plus(ticks(3, shortSecond), ticks(20, fine))),
       {3, 13, 16, 36}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QualityStep step(2900, false);
    const auto begun = Clock::now();
    std::vector<int> changes;
    bool lower = false;
    for (std::size_t i = 0; i < c.seconds.size(); i++) {
      LinkVerdict v;
      v.state.streamKbps = 2900;
      v.state.throughKbps = c.seconds[i].throughKbps;
      v.state.bufferMs = c.seconds[i].bufferMs;
      v.lateNow = c.seconds[i].late;
      v.moved = c.seconds[i].moved;
      if (const auto change = step.judge(v, c.seconds[i].bandwidth, begun + std::chrono::seconds(i + 1))) {
        EXPECT_NE(change->lower, lower);
        EXPECT_FALSE(change->why.empty());
        lower = change->lower;
        changes.push_back(static_cast<int>(i + 1));
      }
      EXPECT_EQ(step.lower(), lower);
    }
    EXPECT_EQ(changes, c.changesAt);
  }
}

// Over RTMP a short upload first gives up the extra rendition's relay, once,
// then is told too slow; a relay that keeps up is neither.
TEST(RelayWatch, GivesUpTheExtraRenditionFirstThenTellsTooSlow) {
  const std::uint64_t behind = 1000 * 1000;  // 2.7 s of the stream at 2900 kbit/s
  RelayWatch keeps(2900, true);
  for (int i = 0; i < 20; i++) {
    const auto v = keeps.judge(0, false, 2900);
    EXPECT_FALSE(v.dropExtra);
    EXPECT_TRUE(v.slow.empty());
    EXPECT_EQ(v.health, "good");
  }

  RelayWatch falls(2900, true);
  std::vector<int> dropped, slow;
  for (int i = 1; i <= 12; i++) {
    const auto v = falls.judge(behind, false, 1000);
    if (v.dropExtra) dropped.push_back(i);
    if (!v.slow.empty()) slow.push_back(i);
  }
  EXPECT_EQ(dropped, (std::vector<int>{3}));
  // Five more short seconds after the extra relay was given up.
  EXPECT_EQ(slow.front(), 8);
  EXPECT_EQ(falls.judge(behind, false, 1000).slow,
            "Your upload is too slow for this quality: about 1.0 of 2.9 Mbit/s get through. Choose a lower "
            "quality.");
  for (int i = 0; i < kSlowSpan; i++) falls.judge(0, false, 2900);
  EXPECT_TRUE(falls.judge(0, false, 2900).slow.empty());

  RelayWatch alone(2900, false);  // no extra rendition, or the user keeps the quality
  for (int i = 1; i <= kSlowSpan; i++) {
    const auto v = alone.judge(0, true, 1000);
    EXPECT_FALSE(v.dropExtra);
    EXPECT_EQ(v.slow.empty(), i < kSlowSpan) << i;
  }
}

}  // namespace
}  // namespace engine
