// The story of a show in the log: pairing and unpairing, a run's start with
// its choices, its backup file and its stop, and no secret in any line.

#include <gtest/gtest.h>
#include <unistd.h>

#include "engine/control.h"
#include "site/pair.h"
#include "support/engine_fixture.h"
#include "support/fake_site.h"

namespace {

using namespace engine_test;
using testing_support::FakeSite;

// The three texts must not occur in any legitimate log line, because the tests search the whole
// log for them.
constexpr const char* kToken = "token-5f1c9e0a7b";
constexpr const char* kPassphrase = "phrase-8d2e4b6c0a";
constexpr const char* kKey = "key-3a7c5e9b1d";

// True when some line of `log` holds `text`.
bool hasLine(const std::string& log, const std::string& text) { return log.find(text) != std::string::npos; }

// Each case pairs with a fake site, starts a run, waits until it is under way, stops it and then
// reads the log once. A preview is started with backup on too, yet its line must end right after
// the quality, without a word on backup or extra rendition.
TEST(RunLogTasks, RunsWriteTheirStartAndStop) {
  const struct {
    const char* name;
    bool realFFmpeg;  // Debian's FFmpeg, else the stand-in script
    app::Mode mode;
    bool backup, extra;
    // A piece stops short of whatever differs between runs, such as the folder or the duration,
    // and includes the line end where nothing more may follow.
    std::vector<std::string> want;  // in this order
  } cases[] = {
      {"preview with Debian's FFmpeg",
       true,
       app::Mode::Preview,
       true,
       false,
       {"preview run started: camera \"Test picture\", microphone \"Test tone\", quality low\n",
        "preview run stopped after "}},
      {"live run with a backup",
       true,
       app::Mode::Live,
       true,
       true,
       {"live run started: camera \"Test picture\", microphone \"Test tone\", quality low, extra rendition "
        "on, "
        "backup on (files in ",
        "backup file started: ", "backup file finished: ", "live run stopped after "}},
      {"live run without a backup",
       false,
       app::Mode::Live,
       false,
       false,
       {"live run started: camera \"Camera Zero\", microphone \"Mic Zero\", quality low, extra rendition "
        "off, "
        "backup off\n",
        "live run stopped after "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only this case is passed over when the program is not installed; the case with the scripts
    // still runs.
    if (c.realFFmpeg && ::access(kFFmpeg, X_OK) != 0) continue;
    EngineFixture fx(kFFmpeg);
    // The first script plays the capture and the second the relay. A "frame=" line counts as
    // progress and brings the run to Running; after it each script waits on its input until the
    // run is stopped.
    if (!c.realFFmpeg)
      fx.fakeFFmpeg("echo frame=1 >&2\nread cmd\nexit 0", "echo frame=1 >&2\ncat >/dev/null");
    FakeSite site;
    // The passphrase and the key reach the run through this answer, so a log line that quoted the
    // configuration would be caught by the search at the end.
    site.answer("/api/encoder/config",
                {200, std::string(R"({"usable":true,"passphrase":")") + kPassphrase +
                          R"(","rtmp_url":"rtmp://127.0.0.1:9/app","rtmp_key":")" + kKey + R"("})"});
    pairWith(fx, site);
    {
      util::MutexLock l(fx.app->mu);
      // Set after pairWith, so that the pairing cannot replace it with a token of its own.
      fx.app->cfg.Token = kToken;
    }
    // The ids select the sources whose names the log must show: "test" appears as "Test picture"
    // and "Test tone", "cam0" as "Camera Zero".
    const std::string cam = c.realFFmpeg ? "test" : "cam0";
    const std::string mic = c.realFFmpeg ? "test" : "mic0";
    ASSERT_FALSE(engine::Start(*fx.app, c.mode, cam, mic, "low", c.backup, c.extra, false));
    // A live run of the real FFmpeg has no site to reach: until its backup
    // file has begun.
    const bool live = c.mode == app::Mode::Live && c.realFFmpeg;
    // Stopping any earlier could end the run before the lines about its backup file are written.
    ASSERT_TRUE(waitUntil(
        [&] {
          return live ? fx.log().find("backup file started: ") != std::string::npos
                      : fx.state().Phase == app::Phase::Running;
        },
        15s))
        << fx.log();
    fx.app->Stop();

    const std::string log = fx.log();
    size_t at = 0;
    for (const std::string& w : c.want) {
      // The search goes on from the end of the previous match, so pieces that are present but in
      // the wrong order fail.
      const size_t found = log.find(w, at);
      ASSERT_NE(found, std::string::npos) << w << "\n" << log;
      at = found + w.size();
    }
    for (const char* secret : {kToken, kPassphrase, kKey}) EXPECT_FALSE(hasLine(log, secret)) << log;
  }
}

// A relay that loses the server and comes back: the reconnection with its
// sentence, then the outage's length.
TEST(RunLogTasks, AReconnectionAndItsOutage) {
  EngineFixture fx;
  // Every relay is a new process, so the file "failed" carries the memory between them: the first
  // finds none, creates it and exits with 1, the second finds it and reports a frame.
  fx.fakeFFmpeg("echo frame=1 >&2\nread cmd\nexit 0",
                // The first relay fails at once, the second sends.
                "if [ -e '" + fx.dir.file("failed") +
                    "' ]; then echo frame=1 >&2; cat >/dev/null; exit 0; fi\n"
                    "touch '" +
                    fx.dir.file("failed") + "'\necho 'Connection refused' >&2\nexit 1");
  FakeSite site;
  site.answer("/api/encoder/config",
              {200, R"({"usable":true,"rtmp_url":"rtmp://127.0.0.1:9/app","rtmp_key":"k"})"});
  pairWith(fx, site);
  ASSERT_FALSE(engine::Start(*fx.app, app::Mode::Live, "cam0", "mic0", "standard", false, false, false));
  // Both conditions are needed: two calls only show that the second relay was started, and Running
  // alone could be seen before the first one failed.
  ASSERT_TRUE(
      waitUntil([&] { return fx.relayCalls().size() == 2 && fx.state().Phase == app::Phase::Running; }, 15s))
      << fx.log();
  fx.app->Stop();
  const std::string log = fx.log();
  const size_t lost = log.find(
      "reconnecting: The connection to the server was lost. Trying again. Check the internet connection.\n");
  ASSERT_NE(lost, std::string::npos) << log;
  // Searching from the position of the loss makes sure that the recovery is logged after it.
  EXPECT_NE(log.find("running again after an outage of ", lost), std::string::npos) << log;
}

// The site's answer supplies the token and the name "Studio A". Both log lines are matched up to
// their line end, so nothing can follow the name, and the unpairing line must still give address
// and name.
TEST(RunLogTasks, PairingAndUnpairingNameTheSiteButNoSecret) {
  EngineFixture fx;
  FakeSite site;
  site.answer("/api/encoder/pair", {200, std::string(R"({"token":")") + kToken + R"(","name":"Studio A"})"});
  ASSERT_FALSE(site::Pair(*fx.app, site.url(), "482913"));
  ASSERT_FALSE(site::Unpair(*fx.app));
  const std::string log = fx.log();
  EXPECT_TRUE(hasLine(log, "paired with " + site.url() + " as \"Studio A\"\n")) << log;
  EXPECT_TRUE(hasLine(log, "unpaired from " + site.url() + " (\"Studio A\")\n")) << log;
  EXPECT_FALSE(hasLine(log, kToken)) << log;
  // The pairing code counts as a secret as well, although it was only typed in for the pairing.
  EXPECT_FALSE(hasLine(log, "482913")) << log;
}

}  // namespace
