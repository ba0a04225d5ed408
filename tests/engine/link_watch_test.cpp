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
  lossy.bufferMs = 230;
  Second far = clean;
  far.rttMs = 400;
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
  // loses, and loses all.
  Second deaf = clean;
  deaf.sendKbps = 3300;
  deaf.lost = 95;
  // A link capped at a third of the stream: the site acknowledges past
  // what it gave up, so only the reported losses tell.
  Second capped = clean;
  capped.sendKbps = 3600;
  capped.lost = 56;
  capped.bufferMs = 900;

  const struct {
    const char* name;
    std::vector<Second> seconds;
    Outcome want;
  } cases[] = {
      {"clean", repeat(20, clean), {"good", false, "", false}},
      {"5 % loss at 200 ms: weak, never slow or restarted", repeat(30, lossy), {"weak", false, "", false}},
      {"a far site is weak", repeat(5, far), {"weak", false, "", false}},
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

}  // namespace
}  // namespace engine
