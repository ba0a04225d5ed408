// One line of FFmpeg's standard error at a time: level, progress keys, error
// lines, the tee failure marker.

#include "engine/monitor.h"

#include <gtest/gtest.h>

#include "app/server_cfg.h"
#include "engine/control.h"
#include "support/engine_fixture.h"

namespace engine {
namespace {

using engine_test::EngineFixture;

// The App's figures that a line may change.
struct Figures {
  double level = -1;
  std::int64_t frames = 7;
  double fps = 1.5;
  std::int64_t dropped = 3;
  app::Phase phase = app::Phase::Starting;
  std::string message = "m";
};

Figures read(app::App& a) {
  util::MutexLock l(a.mu);
  return {a.level, a.frames, a.fps, a.dropped, a.phase, a.message};
}

void put(app::App& a, const Figures& f, std::uint64_t run) {
  util::MutexLock l(a.mu);
  a.runId = run;
  a.level = f.level;
  a.frames = f.frames;
  a.fps = f.fps;
  a.dropped = f.dropped;
  a.phase = f.phase;
  a.message = f.message;
}

TEST(StderrLine, TableOfLines) {
  const Figures before;
  auto with = [&](auto change) {
    Figures f = before;
    change(f);
    return f;
  };
  const struct {
    std::string line;
    Figures want;
    bool produced;
    std::string lastError;  // also what is logged after "ffmpeg: "
    bool kill;
  } cases[] = {
      {"lavfi.astats.Overall.RMS_level=-inf", with([](Figures& f) { f.level = -90; }), false, "", false},
      {"lavfi.astats.Overall.RMS_level=inf", with([](Figures& f) { f.level = -90; }), false, "", false},
      {"[Parsed_ametadata_5 @ 0x55d] lavfi.astats.Overall.RMS_level=-23.71",
       with([](Figures& f) { f.level = -23.71; }), false, "", false},
      // Never a progress line, whatever else it holds.
      {"frame=9 lavfi.astats.Overall.RMS_level=-20", with([](Figures& f) { f.level = -20; }), false, "",
       false},
      {"lavfi.astats.Overall.RMS_level=1.2.3", with([](Figures& f) { f.level = 0; }), false, "", false},
      {"frame=0", with([](Figures& f) { f.frames = 0; }), false, "", false},
      {"frame=12", with([](Figures& f) {
         f.frames = 12;
         f.phase = app::Phase::Running;
         f.message = "";
       }),
       true, "", false},
      {"  frame=5\t", with([](Figures& f) {
         f.frames = 5;
         f.phase = app::Phase::Running;
         f.message = "";
       }),
       true, "", false},
      // The final status line of a clean end: its value does not parse.
      {"frame=  148 fps= 30 q=-1.0 Lsize=N/A time=00:00:04.93 bitrate=N/A speed=   1x",
       with([](Figures& f) { f.frames = 0; }), false, "", false},
      {"fps=29.97", with([](Figures& f) { f.fps = 29.97; }), false, "", false},
      {"fps=N/A", with([](Figures& f) { f.fps = 0; }), false, "", false},
      {"drop_frames=4", with([](Figures& f) { f.dropped = 4; }), false, "", false},
      {"drop_frames=x", with([](Figures& f) { f.dropped = 0; }), false, "", false},
      // Other keys change nothing and are never logged.
      {"bitrate=N/A", before, false, "", false},
      {"out_time=invalid error", before, false, "", false},
      {"Frame=12", before, false, "", false},
      // The echoed output address ends with its error after a key without a
      // blank: it reads as a progress line with another key.
      {"srt://h:1?mode=caller: Input/output error", before, false, "", false},
      // Text before "=" with a blank or "[" is not a key.
      {"[srt @ 0x1] Connection to srt://h:1?mode=caller failed: Input/output error", before, false,
       "[srt @ 0x1] Connection to srt://h:1?mode=caller failed: Input/output error", false},
      {"[x]=error", before, false, "[x]=error", false},
      {"Error opening output file out.ts.", before, false, "Error opening output file out.ts.", false},
      {"rtmp://h/app/key: Connection refused", before, false, "rtmp://h/app/key: Connection refused", false},
      {"DEVICE BUSY", before, false, "DEVICE BUSY", false},
      {"Stream mapping:", before, false, "", false},
      // Lines of the sound meter that begin with "frame:" are never errors.
      {"frame:42   pts:201600  pts_time:4.2 error", before, false, "", false},
      {"[tee @ 0x5] Slave muxer #0 failed, aborting.", before, false, kServerFailed, true},
  };
  for (const auto& c : cases) {
    EngineFixture fx;
    put(*fx.app, before, 5);
    MonitorState st;
    const LineAction action =
        handleStderrLine(RunHandle(*fx.app, 5), FFmpegRole::whole, c.line, SecretMask(), st);
    const Figures got = read(*fx.app);
    EXPECT_EQ(got.level, c.want.level) << c.line;
    EXPECT_EQ(got.frames, c.want.frames) << c.line;
    EXPECT_EQ(got.fps, c.want.fps) << c.line;
    EXPECT_EQ(got.dropped, c.want.dropped) << c.line;
    EXPECT_EQ(got.phase, c.want.phase) << c.line;
    EXPECT_EQ(got.message, c.want.message) << c.line;
    EXPECT_EQ(st.produced, c.produced) << c.line;
    EXPECT_EQ(st.lastError, c.lastError) << c.line;
    EXPECT_EQ(action == LineAction::kill, c.kill) << c.line;
    const bool logged = fx.log().find("ffmpeg: ") != std::string::npos;
    // The tee marker is logged as an error line first ("failed").
    EXPECT_EQ(logged, !c.lastError.empty()) << c.line;
  }
}

TEST(StderrLine, LaterErrorReplacesTheServerFailure) {
  EngineFixture fx;
  MonitorState st;
  EXPECT_EQ(handleStderrLine(RunHandle(*fx.app, 0), FFmpegRole::whole,
                             "[tee @ 0x5] Slave muxer #0 failed, aborting.", SecretMask(), st),
            LineAction::kill);
  EXPECT_EQ(st.lastError, kServerFailed);
  handleStderrLine(RunHandle(*fx.app, 0), FFmpegRole::whole, "Conversion failed!", SecretMask(), st);
  EXPECT_EQ(st.lastError, "Conversion failed!");
  EXPECT_NE(fx.log().find("ffmpeg: [tee @ 0x5] Slave muxer #0 failed, aborting.\n"), std::string::npos);
}

TEST(StderrLine, ProducedButNothingWrittenForARunThatIsNoLongerCurrent) {
  EngineFixture fx;
  const Figures before;
  put(*fx.app, before, 9);
  MonitorState st;
  for (const char* line : {"frame=12", "fps=30", "drop_frames=2", "lavfi.astats.Overall.RMS_level=-10"}) {
    for (const FFmpegRole role : {FFmpegRole::whole, FFmpegRole::capture, FFmpegRole::relay})
      handleStderrLine(RunHandle(*fx.app, 8), role, line, SecretMask(), st);
  }
  EXPECT_TRUE(st.produced);
  const Figures got = read(*fx.app);
  EXPECT_EQ(got.frames, before.frames);
  EXPECT_EQ(got.fps, before.fps);
  EXPECT_EQ(got.dropped, before.dropped);
  EXPECT_EQ(got.level, before.level);
  EXPECT_EQ(got.phase, before.phase);
}

TEST(StderrLine, SecretsAreMaskedInTheLogAndTheLastError) {
  EngineFixture fx;
  app::serverCfg sc;
  sc.RTMPKey = "sk_live_42";
  sc.Passphrase = "p@ss phrase";
  const SecretMask mask(sc);
  MonitorState st;
  handleStderrLine(RunHandle(*fx.app, 0), FFmpegRole::relay,
                   "[srt @ 0x1] Connection to srt://h:1?mode=caller&passphrase=p%40ss+phrase failed", mask,
                   st);
  EXPECT_EQ(st.lastError, "[srt @ 0x1] Connection to srt://h:1?mode=caller&passphrase=*** failed");
  handleStderrLine(RunHandle(*fx.app, 0), FFmpegRole::relay,
                   "rtmp://h/app/sk_live_42_360p: Connection refused", mask, st);
  EXPECT_EQ(st.lastError, "rtmp://h/app/***_360p: Connection refused");
  const std::string log = fx.log();
  EXPECT_EQ(log.find("sk_live_42"), std::string::npos) << log;
  EXPECT_EQ(log.find("p%40ss"), std::string::npos) << log;
  EXPECT_NE(log.find("ffmpeg relay: rtmp://h/app/***_360p: Connection refused"), std::string::npos) << log;
}

// In a live run the capture FFmpeg gives the figures and the relay the phase:
// Running means the stream reaches the server.
TEST(StderrLine, RolesOfALiveRun) {
  const Figures before;
  auto with = [&](auto change) {
    Figures f = before;
    change(f);
    return f;
  };
  auto running = [&](auto change) {
    Figures f = before;
    f.phase = app::Phase::Running;
    f.message = "";
    change(f);
    return f;
  };
  const struct {
    FFmpegRole role;
    app::Phase phase;  // the phase before the line
    std::string line;
    Figures want;  // `phase` standing in for before.phase
    bool produced;
  } cases[] = {
      {FFmpegRole::capture, app::Phase::Starting, "frame=12", with([](Figures& f) { f.frames = 12; }), true},
      {FFmpegRole::capture, app::Phase::Reconnecting, "frame=12", with([](Figures& f) { f.frames = 12; }),
       true},
      {FFmpegRole::capture, app::Phase::Starting, "drop_frames=4", with([](Figures& f) { f.dropped = 4; }),
       false},
      {FFmpegRole::capture, app::Phase::Starting, "lavfi.astats.Overall.RMS_level=-20",
       with([](Figures& f) { f.level = -20; }), false},
      // The frame rate only while the stream reaches the server, so that it
      // stays 0 while Starting or Reconnecting.
      {FFmpegRole::capture, app::Phase::Reconnecting, "fps=30", before, false},
      {FFmpegRole::capture, app::Phase::Running, "fps=30", with([](Figures& f) { f.fps = 30; }), false},
      {FFmpegRole::relay, app::Phase::Starting, "frame=3", running([](Figures&) {}), true},
      {FFmpegRole::relay, app::Phase::Reconnecting, "frame=3", running([](Figures&) {}), true},
      {FFmpegRole::relay, app::Phase::Reconnecting, "frame=0", before, false},
      {FFmpegRole::relay, app::Phase::Running, "fps=30", before, false},
      {FFmpegRole::relay, app::Phase::Running, "drop_frames=4", before, false},
      {FFmpegRole::relay, app::Phase::Starting, "lavfi.astats.Overall.RMS_level=-20", before, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.role == FFmpegRole::capture ? "capture " : "relay ") +
                 std::string(app::toText(c.phase)) + " " + c.line);
    EngineFixture fx;
    Figures start = before;
    start.phase = c.phase;
    put(*fx.app, start, 5);
    MonitorState st;
    handleStderrLine(RunHandle(*fx.app, 5), c.role, c.line, SecretMask(), st);
    Figures want = c.want;
    if (want.phase == before.phase) want.phase = c.phase;
    const Figures got = read(*fx.app);
    EXPECT_EQ(got.level, want.level);
    EXPECT_EQ(got.frames, want.frames);
    EXPECT_EQ(got.fps, want.fps);
    EXPECT_EQ(got.dropped, want.dropped);
    EXPECT_EQ(got.phase, want.phase);
    EXPECT_EQ(got.message, want.message);
    EXPECT_EQ(st.produced, c.produced);
    // Each FFmpeg's own frame count is its progress for its watcher; only
    // the relay's is the run's (what reaches the site).
    const bool frameLine = c.line.rfind("frame=", 0) == 0;
    EXPECT_EQ(st.frame, frameLine ? std::stoll(c.line.substr(6)) : 0);
    {
      util::MutexLock l(fx.app->mu);
      EXPECT_EQ(fx.app->progressAt.has_value(), frameLine && st.frame > 0 && c.role == FFmpegRole::relay);
    }
  }
}

// A part that cannot be opened tells why on its own line, which stays the
// last error: FFmpeg 7 repeats the failure on lines of its own after it
// ("[in#0 @ 0x2] Error opening input: ...", "Error opening input file X.",
// "Error opening input files: ..."), where FFmpeg 5 ends with one line of
// the file's name and the reason. The lines are each FFmpeg's own; all of
// them are logged.
TEST(StderrLine, AFailureToOpenKeepsThePartsOwnLine) {
  const struct {
    std::string name;
    std::vector<std::string> lines;
    std::string want;
  } cases[] = {
      {"camera absent, FFmpeg 5",
       {"[video4linux2,v4l2 @ 0x1] Cannot open video device /dev/video9: No such file or directory",
        "/dev/video9: No such file or directory"},
       "/dev/video9: No such file or directory"},
      {"camera absent, FFmpeg 7",
       {"[video4linux2,v4l2 @ 0x1] Cannot open video device /dev/video9: No such file or directory",
        "[in#0 @ 0x2] Error opening input: No such file or directory",
        "Error opening input file /dev/video9.", "Error opening input files: No such file or directory"},
       "[video4linux2,v4l2 @ 0x1] Cannot open video device /dev/video9: No such file or directory"},
      // FFmpeg 5's last line reads as a progress line ("hw:CARD=...").
      {"sound card absent, FFmpeg 5",
       {"ALSA lib confmisc.c:165:(snd_config_get_card) Cannot get card index for Nope",
        "[alsa @ 0x1] cannot open audio device hw:CARD=Nope (No such device)",
        "hw:CARD=Nope: Input/output error"},
       "[alsa @ 0x1] cannot open audio device hw:CARD=Nope (No such device)"},
      {"sound card absent, FFmpeg 7",
       {"ALSA lib confmisc.c:165:(snd_config_get_card) Cannot get card index for Nope",
        "[alsa @ 0x1] cannot open audio device hw:CARD=Nope (No such device)",
        "[in#0 @ 0x2] Error opening input: Input/output error", "Error opening input file hw:CARD=Nope.",
        "Error opening input files: Input/output error"},
       "[alsa @ 0x1] cannot open audio device hw:CARD=Nope (No such device)"},
      // With nothing said before, a repeat is the last error.
      {"repeat alone",
       {"Error opening input files: No such file or directory"},
       "Error opening input files: No such file or directory"},
  };
  for (const auto& c : cases) {
    EngineFixture fx;
    MonitorState st;
    for (const std::string& line : c.lines)
      handleStderrLine(RunHandle(*fx.app, 0), FFmpegRole::capture, line, SecretMask(), st);
    EXPECT_EQ(st.lastError, c.want) << c.name;
    const std::string log = fx.log();
    for (const std::string& line : c.lines) {
      if (line.find("hw:CARD=Nope:") == 0) continue;  // FFmpeg 5's progress-like line
      EXPECT_NE(log.find("ffmpeg: " + line + "\n"), std::string::npos) << c.name << "\n" << log;
    }
  }
}

// A relay's failure reaches the user as the connection sentence whenever any
// of its error lines looked like a network failure, also when FFmpeg's last
// words say something else. The lines are FFmpeg's own, from a server that is
// absent, refuses, or goes away while the relay sends.
TEST(RelayError, NetworkLinesDecide) {
  const struct {
    std::string name;
    std::vector<std::string> lines;
    std::string want;
  } cases[] = {
      {"srt absent",
       {"[srt @ 0x1] Connection to srt://127.0.0.1:9?mode=caller failed: Input/output error",
        "srt://127.0.0.1:9?mode=caller: Input/output error"},
       kServerFailed},
      {"rtmp refused",
       {"[tcp @ 0x1] Connection to tcp://127.0.0.1:9?tcp_nodelay=0 failed: Connection refused",
        "[rtmp @ 0x2] Cannot open connection tcp://127.0.0.1:9?tcp_nodelay=0",
        "rtmp://127.0.0.1:9/live/key: Connection refused"},
       kServerFailed},
      {"srt lost",
       {"av_interleaved_write_frame(): Input/output error",
        "Error writing trailer of srt://127.0.0.1:9?mode=caller: Input/output error",
        "Error closing file srt://127.0.0.1:9?mode=caller: Input/output error", "Conversion failed!"},
       kServerFailed},
      {"rtmp lost",
       {"[flv @ 0x1] Failed to update header with correct duration.",
        "Error writing trailer of rtmp://127.0.0.1:9/live/key: Connection reset by peer",
        "Error closing file rtmp://127.0.0.1:9/live/key: Broken pipe", "Conversion failed!"},
       kServerFailed},
      // The connection failed because TLS refused the certificate: that is
      // what the user must read, not a lost connection.
      {"rtmps certificate refused",
       {"[tls @ 0x1] Peer certificate failed verification",
        "[rtmps @ 0x2] Cannot open connection tls://h:443", "rtmps://h/app/key: Input/output error"},
       kCertificateFailed},
      {"not a network failure",
       {"pipe:0: Invalid data found when processing input"},
       "pipe:0: Invalid data found when processing input"},
      {"nothing said", {}, ""},
      // FFmpeg 7 tags its lines with the input or output they are about, no
      // longer names the address where writing failed, and repeats a failure
      // to open on lines of its own.
      {"srt absent, FFmpeg 7",
       {"[srt @ 0x1] Connection to srt://127.0.0.1:9?mode=caller failed: Input/output error",
        "[out#0/flv @ 0x2] Error opening output srt://127.0.0.1:9?mode=caller: Input/output error",
        "Error opening output file srt://127.0.0.1:9?mode=caller.",
        "Error opening output files: Input/output error"},
       kServerFailed},
      {"rtmp refused, FFmpeg 7",
       {"[tcp @ 0x1] Connection to tcp://127.0.0.1:9?tcp_nodelay=0 failed: Connection refused",
        "[rtmp @ 0x2] Cannot open connection tcp://127.0.0.1:9?tcp_nodelay=0",
        "[out#0/flv @ 0x3] Error opening output rtmp://127.0.0.1:9/live/key: Connection refused",
        "Error opening output file rtmp://127.0.0.1:9/live/key.",
        "Error opening output files: Connection refused"},
       kServerFailed},
      {"srt lost, FFmpeg 7",
       {"[aost#0:1/copy @ 0x1] Error submitting a packet to the muxer: Input/output error",
        "[out#0/mpegts @ 0x2] Error muxing a packet",
        "[out#0/mpegts @ 0x2] Task finished with error code: -5 (Input/output error)",
        "[out#0/mpegts @ 0x2] Terminating thread with return code -5 (Input/output error)",
        "[out#0/mpegts @ 0x2] Error writing trailer: Input/output error",
        "[out#0/mpegts @ 0x2] Error closing file: Input/output error", "Conversion failed!"},
       kServerFailed},
      {"rtmp lost, FFmpeg 7",
       {"[aost#0:1/copy @ 0x1] Error submitting a packet to the muxer: Broken pipe",
        "[out#0/flv @ 0x2] Error muxing a packet",
        "[out#0/flv @ 0x2] Task finished with error code: -32 (Broken pipe)",
        "[flv @ 0x3] Failed to update header with correct duration.",
        "[out#0/flv @ 0x2] Error writing trailer: Broken pipe",
        "[out#0/flv @ 0x2] Error closing file: Broken pipe", "Conversion failed!"},
       kServerFailed},
      {"not a network failure, FFmpeg 5",
       {"[mpegts @ 0x1] Could not detect TS packet size, defaulting to non-FEC/DVHS",
        "pipe:0: could not find codec parameters"},
       "pipe:0: could not find codec parameters"},
      {"not a network failure, FFmpeg 7",
       {"[mpegts @ 0x1] Could not detect TS packet size, defaulting to non-FEC/DVHS",
        "[in#0/mpegts @ 0x2] could not find codec parameters", "Error opening input file pipe:0.",
        "Error opening input files: End of file"},
       "[in#0/mpegts @ 0x2] could not find codec parameters"},
  };
  for (const auto& c : cases) {
    EngineFixture fx;
    MonitorState st;
    for (const std::string& line : c.lines)
      handleStderrLine(RunHandle(*fx.app, 0), FFmpegRole::relay, line, SecretMask(), st);
    EXPECT_EQ(relayError(st), c.want) << c.name;
    if (c.want == kServerFailed) {
      EXPECT_EQ(friendly(relayError(st)), friendly("connection to the server failed"));
    }
    if (c.want == kCertificateFailed) {
      EXPECT_EQ(friendly(relayError(st)), kCertificateSentence);
    }
  }
}

}  // namespace
}  // namespace engine
