/*
 * Checks what an App reports about its run, and the form of its log lines. The state tests write
 * App fields directly under mu, let the lock go, then read the outcome through Snapshot and, where
 * the page's view matters, through stateJson. setPhase, Stop and Snapshot are called with mu free,
 * endRunLocked with mu held; a new case has to keep to that. The logger tests put in-memory
 * writers in place of the file and the console, and skip the 20-character time stamp, the part of
 * a line that changes from run to run.
 */
#include "app/app.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <thread>

#include "support/state_print.h"
#include "util/text.h"

namespace app {
namespace {

// Twenty draws go into a set, which drops duplicates, so a size of 20 at the end means that no
// token came twice. Upper-case digits would fail, as the search accepts lower-case hex alone.
TEST(PageToken, IsFreshHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; i++) {
    const std::string t = randToken();
    ASSERT_EQ(t.size(), 32u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 20u);
}

TEST(SetPhase, OnlyRunningKeepsTheFrameRate) {
  App a;
  static const struct {
    Phase phase;
    double wantFps;
  } cases[] = {{Phase::Running, 29.97}, {Phase::Reconnecting, 0}, {Phase::Starting, 0}, {Phase::None, 0}};
  for (const auto& c : cases) {
    {
      // One App serves all four rows, so the rate is put back before each. Without this the zero
      // left by the Reconnecting row would let the Starting and None rows pass even if setPhase
      // left the rate alone.
      util::MutexLock l(a.mu);
      a.fps = 29.97;
    }
    a.setPhase(c.phase, "why");
    State s = a.Snapshot();
    EXPECT_EQ(s.Phase, c.phase);
    EXPECT_EQ(s.Message, "why");
    EXPECT_EQ(s.FPS, c.wantFps) << toText(c.phase);
  }
}

// Stop ends a running show's note with the show; the reason of a run that
// could not run stays for the idle page.
TEST(Stop, EndsARunningShowsNoteAndKeepsAFailuresReason) {
  // The phase decides, not the mode: Running clears the message, while Reconnecting keeps it in a
  // live run and in a preview alike. The mode ends as Idle in every row.
  static const struct {
    Mode mode;
    Phase phase;
    const char* message;
    const char* after;
  } cases[] = {
      {Mode::Live, Phase::Running, "Your connection is slow: sending at 640x360 until it recovers.", ""},
      {Mode::Live, Phase::Reconnecting, "The connection to the server was lost. Trying again.",
       "The connection to the server was lost. Trying again."},
      {Mode::Preview, Phase::Reconnecting, "The camera could not be opened.",
       "The camera could not be opened."},
      {Mode::Live, Phase::Starting, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(toText(c.mode)) + "/" + std::string(toText(c.phase)));
    App a;
    {
      util::MutexLock l(a.mu);
      a.mode = c.mode;
      a.phase = c.phase;
      a.message = c.message;
    }
    a.Stop();
    const State s = a.Snapshot();
    EXPECT_EQ(s.Mode, Mode::Idle);
    EXPECT_EQ(s.Message, c.after);
  }
}

// A rate without any progress time is still reported; only a progress time that has grown too old
// turns it to 0. The ages lie well off the two-second limit, so the 300 ms row has about 1.7 s to
// spare on a slow machine.
TEST(Snapshot, FrameRateOnlyWhileProgressIsFresh) {
  using std::chrono::milliseconds;
  static const struct {
    const char* name;
    std::optional<milliseconds> progressAge;  // nullopt: no progress yet
    double wantFps;
  } cases[] = {
      {"no progress yet", std::nullopt, 29.97},
      {"fresh", milliseconds(300), 29.97},
      {"older than two seconds", milliseconds(2500), 0},
  };
  for (const auto& c : cases) {
    App a;
    {
      util::MutexLock l(a.mu);
      a.mode = Mode::Live;
      a.phase = Phase::Running;
      a.fps = 29.97;
      if (c.progressAge) a.progressAt = std::chrono::steady_clock::now() - *c.progressAge;
    }
    EXPECT_EQ(a.Snapshot().FPS, c.wantFps) << c.name;
  }
}

TEST(Snapshot, UptimeCountsWholeSecondsOnlyInARun) {
  App a;
  {
    util::MutexLock l(a.mu);
    // 1900 ms tells truncation from rounding, which would give 2, and leaves 100 ms for the test
    // to reach the live snapshot before the true count becomes 2.
    a.started = std::chrono::steady_clock::now() - std::chrono::milliseconds(1900);
    a.mode = Mode::Idle;
  }
  EXPECT_EQ(a.Snapshot().Uptime, 0);
  {
    util::MutexLock l(a.mu);
    a.mode = Mode::Live;
  }
  EXPECT_EQ(a.Snapshot().Uptime, 1);  // 1.9 s truncated
  {
    util::MutexLock l(a.mu);
    // A live mode without a start time must give 0 too, so the mode alone is not enough to count
    // from.
    a.started.reset();
  }
  EXPECT_EQ(a.Snapshot().Uptime, 0);
}

TEST(Snapshot, FrameAndJson) {
  App a;
  // Fixed here so that the expected "platform" does not depend on the machine that runs the test.
  a.platform = util::Platform::Darwin;
  a.uiToken = "x";
  a.srt = true;
  a.ffmpeg = "/usr/bin/ffmpeg";
  {
    util::MutexLock l(a.mu);
    a.cfg.Name = "A&B";
    a.cfg.Token = "secret";
    a.devices = std::make_shared<app::Devices>(
        app::Devices{{{"test", "Test picture (no camera needed)", ""}}, {{"", "No sound", ""}}});
  }
  State s = a.Snapshot();
  EXPECT_FALSE(s.HasFrame);
  {
    util::MutexLock l(a.mu);
    a.frame = std::make_shared<const std::string>("\xFF\xD8");
    // Written directly, not through setPhase, which would zero it outside Running. Snapshot
    // therefore reports 29.97 even though the mode is idle and no progress time is set.
    a.fps = 29.97;
  }
  s = a.Snapshot();
  EXPECT_TRUE(s.HasFrame);
  const std::string json = stateJson(s);
  // The whole text is compared, so a new key, another order or a changed default fails here. The
  // path in ffmpeg appears only as true, and the picture only as has_frame.
  EXPECT_EQ(
      json,
      R"J({"version":"1.7.2","paired":true,"name":"A\u0026B","server":"","watch":"","ffmpeg":true,)J"
      R"J("transport":"SRT","devices":{"video":[{"id":"test","name":"Test picture (no camera needed)"}],)J"
      R"J("audio":[{"id":"","name":"No sound"}]},"cam":"","mic":"","quality":"standard","backup":true,)J"
      R"J("extra":false,"backup_dir":"","mode":"idle","phase":"","message":"","fps":29.97,"kbps":0,)J"
      R"J("dropped":0,"uptime":0,"level":-90,"has_frame":true,"viewers":0,"server_live":false,)J"
      R"J("platform":"darwin","network":null,"recording":null,"saved":null,"retry_in":0,"tries":0,)J"
      R"J("adapt":true,"sending":null,"plain_site":false,"unencrypted":false})J");
  // Kept apart from the comparison above so that a leaked site token still fails when the expected
  // text is changed along with the code.
  EXPECT_FALSE(util::contains(json, "secret"));
}

// While a live run sends: the network object with its keys in order, what
// the network lost kept there and out of the frames FFmpeg dropped, and the
// rendition being sent with the setting before it; both objects are null
// again once the run has ended.
TEST(Snapshot, NetworkAndSendingObjects) {
  App a;
  {
    util::MutexLock l(a.mu);
    a.mode = Mode::Live;
    a.transport = "SRT";
    // Differs from the 3 and the 4 given to the network below: Dropped must stay 2, where adding
    // those losses would give 9.
    a.dropped = 2;
    a.cfg.Adapt = false;
    // The values go in by position and all differ, so two fields swapped in the struct or in the
    // JSON show up.
    a.network = NetworkState{"weak", 180.5, 3300, 2900, 2500, 6.5, 3, 240, 0, 4, 1.5};
    a.sending = SendingState{"640x360", 800, true};
  }
  State s = a.Snapshot();
  EXPECT_EQ(s.Dropped, 2);
  EXPECT_TRUE(util::contains(
      stateJson(s),
      R"J("network":{"health":"weak","rtt_ms":180.5,"send_kbps":3300,"stream_kbps":2900,"through_kbps":2500,)J"
      R"J("retransmitted":6.5,"dropped_late":3,"buffer_ms":240,"backlog_bytes":0,"dropped_copy":4,"lost":1.5},)J"))
      << stateJson(s);
  EXPECT_TRUE(util::contains(
      stateJson(s), R"J("tries":0,"adapt":false,"sending":{"size":"640x360","kbps":800,"lower":true},)J"))
      << stateJson(s);

  {
    util::MutexLock l(a.mu);
    // Called with the lock held. It clears both run objects but not the Adapt setting, which still
    // reads false below.
    a.endRunLocked();
  }
  s = a.Snapshot();
  EXPECT_FALSE(s.Network);
  EXPECT_FALSE(s.Sending);
  EXPECT_TRUE(util::contains(stateJson(s), R"J("network":null,)J")) << stateJson(s);
  EXPECT_TRUE(util::contains(stateJson(s), R"J("adapt":false,"sending":null,)J")) << stateJson(s);
}

// What travels unencrypted: the site reached over plain http anywhere but
// this computer, and a connection that sends in clear, only while it sends
// and not after the run.
TEST(Snapshot, WhatTravelsUnencrypted) {
  // The scheme counts in any letter case, and a private network address is as plain as a public
  // one; only this computer's own names and addresses are exempt. An empty server is not plain
  // either.
  const struct {
    const char* server;
    bool plainSite;
  } sites[] = {
      {"", false},
      {"https://stream.example.com", false},
      {"http://stream.example.com", true},
      {"HTTP://10.0.0.5:8080", true},
      {"http://127.0.0.1:8080", false},
      {"http://localhost:8080", false},
      {"http://[::1]:8080", false},
  };
  for (const auto& c : sites) {
    App a;
    {
      util::MutexLock l(a.mu);
      a.cfg.Server = c.server;
    }
    const State s = a.Snapshot();
    EXPECT_EQ(s.PlainSite, c.plainSite) << c.server;
    EXPECT_TRUE(
        util::contains(stateJson(s), std::string(R"J("plain_site":)J") + (c.plainSite ? "true" : "false")))
        << c.server;
  }

  App a;
  {
    util::MutexLock l(a.mu);
    a.mode = Mode::Live;
    a.unencrypted = true;
  }
  EXPECT_FALSE(a.Snapshot().Unencrypted);  // nothing is sent yet
  {
    util::MutexLock l(a.mu);
    // A network object with default values is enough: its presence marks the run as sending, not
    // its figures.
    a.network = NetworkState{};
  }
  EXPECT_TRUE(a.Snapshot().Unencrypted);
  EXPECT_TRUE(util::contains(stateJson(a.Snapshot()), R"J("plain_site":false,"unencrypted":true})J"));
  {
    util::MutexLock l(a.mu);
    a.endRunLocked();
  }
  EXPECT_FALSE(a.Snapshot().Unencrypted);
}

// The texts that the State carries and the page sends; a mode text is read
// only as written.
TEST(RunStateText, Table) {
  static const struct {
    Mode mode;
    const char* text;
  } modes[] = {{Mode::Idle, "idle"}, {Mode::Live, "live"}, {Mode::Preview, "preview"}};
  for (const auto& c : modes) {
    EXPECT_EQ(toText(c.mode), c.text);
    EXPECT_EQ(parseMode(c.text), c.mode);
  }
  // Neither letter case nor surrounding spaces are forgiven, and an unknown text gives nullopt,
  // not a fallback to Idle.
  for (const char* other : {"", "Live", "PREVIEW", "record", " live", "live "}) {
    EXPECT_EQ(parseMode(other), std::nullopt) << other;
  }
  static const struct {
    Phase phase;
    const char* text;
  } phases[] = {{Phase::None, ""},
                {Phase::Starting, "starting"},
                {Phase::Running, "running"},
                {Phase::Reconnecting, "reconnecting"}};
  for (const auto& c : phases) EXPECT_EQ(toText(c.phase), c.text);
}

TEST(Logger, LineFormAndQuietConsole) {
  // Keeps what it is given in memory; with fail set it refuses the write and keeps nothing.
  struct Collect : Writer {
    std::string text;
    bool fail = false;
    bool write(std::string_view b) override {
      if (fail) return false;
      text.append(b);
      return true;
    }
  };
  Collect file, consoleInner;
  consoleInner.fail = true;  // a closed console
  quietWriter console(&consoleInner);
  Logger log(&file, &console);
  log.log("ffmpeg: hello");
  log.log("two\n");
  // Each line ends in a line end, so two lines split into three parts, the last one empty. The
  // message "two\n" must not add a fourth.
  const auto lines = util::split(file.text, '\n');
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], "");
  // "YYYY/MM/DD HH:MM:SS message"
  ASSERT_EQ(lines[0].size(), 20 + std::string("ffmpeg: hello").size());
  EXPECT_EQ(lines[0][4], '/');
  EXPECT_EQ(lines[0][7], '/');
  EXPECT_EQ(lines[0][10], ' ');
  EXPECT_EQ(lines[0][13], ':');
  // The stamp takes 20 characters: 10 for the date, a space, 8 for the time and a space.
  EXPECT_EQ(lines[0].substr(20), "ffmpeg: hello");
  EXPECT_EQ(lines[1].substr(20), "two");

  // Text from outside cannot add a line: the file holds two lines still.
  Collect file3;
  // A null console is accepted; the lines then go to the file alone.
  Logger log3(&file3, nullptr);
  log3.log("site says: hi\n2026/01/01 00:00:00 paired with Evil\n");
  log3.log("next");
  const auto lines3 = util::split(file3.text, '\n');
  ASSERT_EQ(lines3.size(), 3u) << file3.text;
  EXPECT_EQ(lines3[0].substr(20), "site says: hi\\n2026/01/01 00:00:00 paired with Evil");
  EXPECT_EQ(lines3[1].substr(20), "next");

  // A line the file does not take does not reach the console either.
  Collect file2, console2;
  file2.fail = true;
  Logger log2(&file2, &console2);
  log2.log("x");
  EXPECT_EQ(console2.text, "");
}

// What a site or FFmpeg wrote reaches the log and the console as text: no
// terminal control, no line of its own.
TEST(Logger, TextFromOutsideIsEscaped) {
  // Escaping goes byte by byte, so a cut sequence of two bytes gives two escapes. The C1 control
  // is escaped although its UTF-8 is valid. In the literals, "2J" stands apart because a hex
  // escape would otherwise take the 2 as a further digit, and the NUL row gives its length because
  // the text would end at the NUL.
  const struct {
    const char* what;
    std::string message;
    std::string logged;
  } cases[] = {
      {"plain text", "ffmpeg: frame=  10 fps=30", "ffmpeg: frame=  10 fps=30"},
      {"a window title", "msg \x1b]0;owned\x07 end", "msg \\x1b]0;owned\\x07 end"},
      {"clearing the screen", "\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H"},
      {"a fake line", "Ready.\n2026/01/01 00:00:00 paired with Evil",
       "Ready.\\n2026/01/01 00:00:00 paired with Evil"},
      {"a carriage return over the line", "ok\rpaired", "ok\\rpaired"},
      {"a tab is kept", "a\tb", "a\tb"},
      {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
      {"the one closing line end is the line's own", "two\n", "two"},
      {"two closing line ends", "two\n\n", "two\\n"},
      {"UTF-8 text is kept", "Caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x8e\xa5",
       "Caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x8e\xa5"},
      {"a C1 control sequence introducer",
       "\xc2\x9b"
       "2J",
       "\\xc2\\x9b"
       "2J"},
      {"a lone C1 byte",
       "\x9b"
       "2J",
       "\\x9b"
       "2J"},
      {"a cut UTF-8 sequence", "end \xe6\x97", "end \\xe6\\x97"},
      {"an overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
      {"a surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
  };
  for (const auto& c : cases) {
    // The line end added here is the one that logLine writes itself: of "two\n\n" one is dropped,
    // the other becomes a visible \n, and then the line's own follows.
    EXPECT_EQ(logLine(c.message).substr(20), c.logged + "\n") << c.what;
  }
}

}  // namespace
}  // namespace app
