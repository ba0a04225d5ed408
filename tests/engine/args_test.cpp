/*
 * Compares the argument lists built for FFmpeg with lists written out by hand, without starting
 * any process. Small helpers set up a configuration, join groups of arguments, and cut the inputs
 * or the filter graph out of a result. A few tests pin a whole list text by text, so an added,
 * dropped or moved argument fails there. The others run tables of cases and check only the section
 * that a setting changes. They find that section by fixed distances from either end of the list or
 * by marker texts, so a change in the length of a shared group must be carried into those
 * distances too.
 */
#include "engine/args.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/server_cfg.h"

namespace engine {
namespace {

using Args = std::vector<std::string>;
using app::Mode;
using util::Platform;

// Progress goes to descriptor 2, which leaves standard output to the preview pictures on pipe:1.
// The length of this list, 6, is also where the inputs begin.
const Args kGlobal = {"-hide_banner", "-loglevel", "info", "-nostats", "-progress", "pipe:2"};
// These nine texts close both the preview and the live lists, which is why the tests step back 9
// from the end to reach what stands before them.
const Args kPreviewOut = {"-map", "[p]", "-c:v", "mjpeg", "-q:v", "7", "-f", "mpjpeg", "pipe:1"};
// FFmpeg's generators run as fast as they can unless "-re" holds them to real time. The picture
// and the tone take five texts each, ten for both test inputs.
const Args kTestPicture = {"-re", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30"};
const Args kTestTone = {"-re", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000"};
// Stands in when no microphone is chosen, so the graph has a sound input in that case too. It has
// no "-re" and is one text shorter than the tone.
const Args kSilence = {"-f", "lavfi", "-i", "anullsrc=channel_layout=stereo:sample_rate=48000"};
// The set expected in a camera input when the configuration has no probed options and the plain
// flag is off.
const Args kDefaultCapture = {"-framerate", "30", "-video_size", "1280x720"};

// The graph for 720 lines with sound on input 1 and no extra rendition, shared by previews and
// single live runs. The picture is split into the stream and a preview of 2 pictures a second, 320
// wide. Sound is cut into frames of 4800 samples, 0.1 s at 48000 Hz, and "reset=1" makes each
// printed level cover one frame only.
const char* const kGraph720 =
    "[0:v]scale=-2:720,fps=30,format=yuv420p,split=2[v][p0];[p0]fps=2,scale=320:-2[p];"
    "[1:a]aresample=48000,asetnsamples=n=4800:p=0,astats=metadata=1:reset=1,"
    "ametadata=mode=print:key=lavfi.astats.Overall.RMS_level[a]";

// Joins the groups in the order given; an empty group adds nothing.
Args concat(std::initializer_list<Args> parts) {
  Args out;
  for (const Args& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// All other fields keep their defaults. Tests that set no quality still expect 720 lines, so the
// default quality must be one that leads there.
app::Config settings(const std::string& cam, const std::string& mic) {
  app::Config c;
  c.Cam = cam;
  c.Mic = mic;
  return c;
}

// The texts between the global options and "-filter_complex".
Args inputSection(const Args& args) {
  // The graph option directly follows the last input, so it marks the end of the section whatever
  // the number of inputs. The list must hold at least the global options, since the start is a
  // fixed step of 6.
  auto end = std::find(args.begin(), args.end(), "-filter_complex");
  EXPECT_NE(end, args.end());
  return Args(args.begin() + static_cast<long>(kGlobal.size()), end);
}

std::string graphOf(const Args& args) {
  // The second condition covers an option that is the last text and has no value after it; the
  // result is then empty, as when the option is absent.
  auto it = std::find(args.begin(), args.end(), "-filter_complex");
  if (it == args.end() || it + 1 == args.end()) return "";
  return *(it + 1);
}

// Pins the order of a whole preview list: 6 global texts, 10 for the inputs, 6 for the graph and
// its maps, 3 for the null output and 9 for the pictures, 34 in all. The null output consumes [v]
// and [a], so the level filter runs though nothing is sent.
TEST(BuildArgs, PreviewWithTestSourcesIsTheWholeList) {
  // clang-format off
  const Args want = {"-hide_banner", "-loglevel", "info", "-nostats", "-progress", "pipe:2",
                     "-re", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30",
                     "-re", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
                     "-filter_complex", kGraph720, "-map", "[v]", "-map", "[a]",
                     "-f", "null", "-",
                     "-map", "[p]", "-c:v", "mjpeg", "-q:v", "7", "-f", "mpjpeg", "pipe:1"};
  // clang-format on
  ASSERT_EQ(want.size(), 34u);
  // The third argument is the plain capture flag, and the fourth is the backup path, empty for no
  // backup.
  EXPECT_EQ(buildArgs(Platform::Darwin, Mode::Preview, false, "", settings("test", "test")), want);
}

// A live run of cameras on Darwin with probed capture options, standard
// quality, the extra rendition and a backup: the capture FFmpeg encodes both
// renditions once and writes each as its own MPEG-TS copy, the main one to
// descriptor 3 and the extra one to descriptor 4, through a tee whose last
// output, the backup, takes the main rendition.
TEST(BuildArgs, WorkedLiveExampleIsTheWholeCaptureList) {
  app::Config cfg = settings("Desk Camera", "Desk Microphone");
  cfg.Quality = "standard";
  cfg.Extra = true;
  cfg.Backup = false;  // not read: the backup decision arrives as the path
  // The reverse order of the default set, with an unrounded rate, so the comparison shows that
  // probed options are passed on as they are.
  cfg.capOpts = {"-video_size", "1280x720", "-framerate", "30.000030"};
  const std::string backup = "/Users/me/Movies/Encoder/2025-03-07_18-05-09.ts";
  // Camera and microphone share one avfoundation input, so sound is read from [0:a] and not [1:a].
  // With the extra rendition the picture is split three ways and the sound two ways, after the
  // level filter, so levels are printed once.
  const std::string graph =
      "[0:v]scale=-2:720,fps=30,format=yuv420p,split=3[v][v2s][p0];[v2s]scale=-2:360[v2];"
      "[p0]fps=2,scale=320:-2[p];[0:a]aresample=48000,asetnsamples=n=4800:p=0,astats=metadata=1:reset=1,"
      "ametadata=mode=print:key=lavfi.astats.Overall.RMS_level,asplit=2[a][a2]";

  // clang-format off
  const Args want = {
      "-hide_banner", "-loglevel", "info", "-nostats", "-progress", "pipe:2",
      "-f", "avfoundation", "-thread_queue_size", "1024", "-video_size", "1280x720", "-framerate",
      "30.000030", "-i", "Desk Camera:Desk Microphone",
      "-filter_complex", graph, "-map", "[v]", "-map", "[a]",
      "-map", "[v2]", "-map", "[a2]",
      "-c:v:0", "libx264", "-preset:v:0", "veryfast", "-tune:v:0", "zerolatency", "-b:v:0", "2500k",
      "-maxrate:v:0", "2500k", "-bufsize:v:0", "5000k", "-g:v:0", "60", "-keyint_min:v:0", "60",
      "-sc_threshold:v:0", "0", "-c:a:0", "aac", "-b:a:0", "128k", "-ar:a:0", "48000", "-ac:a:0", "2",
      "-c:v:1", "libx264", "-preset:v:1", "veryfast", "-tune:v:1", "zerolatency", "-b:v:1", "800k",
      "-maxrate:v:1", "800k", "-bufsize:v:1", "1600k", "-g:v:1", "60", "-keyint_min:v:1", "60",
      "-sc_threshold:v:1", "0", "-c:a:1", "aac", "-b:a:1", "96k", "-ar:a:1", "48000", "-ac:a:1", "2",
      "-f", "tee",
      "[f=mpegts:select=\\'v:0,a:0\\':onfail=abort]pipe:3|[f=mpegts:select=\\'v:1,a:1\\':onfail=abort]pipe:4"
      "|[f=mpegts:select=\\'v:0,a:0\\':onfail=ignore]" + backup,
      "-map", "[p]", "-c:v", "mjpeg", "-q:v", "7", "-f", "mpjpeg", "pipe:1"};
  // clang-format on
  ASSERT_EQ(want.size(), 90u);
  // The backup output has "onfail=ignore", so a failed backup does not end the run, while a
  // failure of either pipe copy aborts it.
  EXPECT_EQ(buildArgs(Platform::Darwin, Mode::Live, false, backup, cfg), want);
}

// Over RTMP a relay per rendition reads its copy from its standard input,
// with short probing, and writes FLV: the main rendition to the address
// with the key, the extra one to the key with the suffix.
TEST(RelayArgs, RtmpIsTheWholeRelayList) {
  // The configuration serves only the suffix check below; the relay list is built from the address
  // and the certificate file alone.
  app::Config cfg = settings("test", "test");
  cfg.Quality = "high";
  cfg.Extra = true;
  app::serverCfg sc;
  sc.Passphrase = "not used over rtmp";
  // Two closing slashes, to show that they shrink to one before the key: "app//" and "sk_1" give
  // "app/sk_1".
  sc.RTMPURL = "rtmp://live.example.net/app//";
  sc.RTMPKey = "sk_1";
  // clang-format off
  const Args want = {
      "-hide_banner", "-loglevel", "info", "-nostats", "-progress", "pipe:2", "-nostdin",
      "-fflags", "+discardcorrupt", "-analyzeduration", "500000", "-probesize", "500000",
      "-f", "mpegts", "-i", "pipe:0",
      "-map", "0:v:0", "-map", "0:a:0", "-c", "copy", "-f", "flv", "rtmp://live.example.net/app/sk_1"};
  // clang-format on
  EXPECT_EQ(relayArgs(rtmpAddress(sc), "/etc/ssl/cert.pem"), want);
  // High quality has an extra rendition of 480 lines, and the suffix is that height with "p".
  EXPECT_EQ(extraSuffix(cfg), "480p");
  EXPECT_FALSE(usesSrt(sc));
  // The RTMP fields stay filled in, so this shows that an SRT address alone decides for SRT.
  sc.SRT = "srt://live.example.net:9000";
  EXPECT_TRUE(usesSrt(sc));
}

// Over RTMPS (any letter case) the relay checks the site's certificate,
// by the trusted certificates' file when one is given; over plain RTMP the
// file changes nothing.
TEST(RelayArgs, RtmpsChecksTheCertificate) {
  // The texts directly before the part that varies. Including them in the comparison shows that
  // nothing stands between "flv" and the address over plain RTMP, so an added TLS option would
  // fail the case.
  const Args head = {"-map", "0:v:0", "-map", "0:a:0", "-c", "copy", "-f", "flv"};
  // The last case has a scheme that merely begins like "rtmps"; it must get no TLS options, so the
  // scheme has to be matched whole. The upper case address must come out with its letters
  // unchanged.
  struct Case {
    std::string address, caFile;
    Args tail;
  } cases[] = {
      {"rtmps://live.example.net/app/k",
       "/etc/ssl/cert.pem",
       {"-tls_verify", "1", "-ca_file", "/etc/ssl/cert.pem", "rtmps://live.example.net/app/k"}},
      {"RTMPS://live.example.net/app/k", "", {"-tls_verify", "1", "RTMPS://live.example.net/app/k"}},
      {"rtmp://live.example.net/app/k", "/etc/ssl/cert.pem", {"rtmp://live.example.net/app/k"}},
      {"rtmpsx://live.example.net/app/k", "/etc/ssl/cert.pem", {"rtmpsx://live.example.net/app/k"}},
  };
  for (const auto& c : cases) {
    const Args got = relayArgs(c.address, c.caFile);
    Args want = head;
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    // Stops before the step back from the end could run past the beginning of a short list.
    ASSERT_GE(got.size(), want.size()) << c.address;
    EXPECT_EQ(Args(got.end() - static_cast<std::ptrdiff_t>(want.size()), got.end()), want) << c.address;
  }
}

// The inputs and their numbering for each profile, camera and microphone
// kind, with empty capture options (so the default set stands in a camera
// input).
TEST(BuildArgs, InputsAndNumbering) {
  const std::vector<std::string> avfoundation = {"-f", "avfoundation", "-thread_queue_size", "1024"};
  // The numbers are the input indexes that the graph must read picture and sound from. Sound is on
  // input 0 only where one device input carries both, as "Cam A:Mic 1" on Darwin and "video=Cam
  // A:audio=Mic 1" on Windows. Linux opens v4l2 and alsa separately, so sound stays on input 1.
  struct Case {
    Platform platform;
    std::string cam, mic;
    Args inputs;
    int v, a;
  } cases[] = {
      {Platform::Darwin, "test", "test", concat({kTestPicture, kTestTone}), 0, 1},
      {Platform::Darwin, "test", "", concat({kTestPicture, kSilence}), 0, 1},
      {Platform::Darwin, "test", "Mic 1",
       concat({kTestPicture, {"-f", "avfoundation", "-thread_queue_size", "1024", "-i", "none:Mic 1"}}), 0,
       1},
      {Platform::Darwin, "Cam A", "test",
       concat({avfoundation, kDefaultCapture, {"-i", "Cam A:none"}, kTestTone}), 0, 1},
      {Platform::Darwin, "Cam A", "", concat({avfoundation, kDefaultCapture, {"-i", "Cam A:none"}, kSilence}),
       0, 1},
      {Platform::Darwin, "Cam A", "Mic 1", concat({avfoundation, kDefaultCapture, {"-i", "Cam A:Mic 1"}}), 0,
       0},

      {Platform::Windows, "test", "test", concat({kTestPicture, kTestTone}), 0, 1},
      {Platform::Windows, "test", "", concat({kTestPicture, kSilence}), 0, 1},
      {Platform::Windows, "test", "Mic 1",
       concat({kTestPicture,
               {"-f", "dshow", "-rtbufsize", "256M", "-thread_queue_size", "1024", "-i", "audio=Mic 1"}}),
       0, 1},
      {Platform::Windows, "Cam A", "test",
       concat({{"-f", "dshow", "-rtbufsize", "256M", "-thread_queue_size", "1024"},
               kDefaultCapture,
               {"-i", "video=Cam A"},
               kTestTone}),
       0, 1},
      {Platform::Windows, "Cam A", "",
       concat({{"-f", "dshow", "-rtbufsize", "256M", "-thread_queue_size", "1024"},
               kDefaultCapture,
               {"-i", "video=Cam A"},
               kSilence}),
       0, 1},
      {Platform::Windows, "Cam A", "Mic 1",
       concat({{"-f", "dshow", "-rtbufsize", "256M", "-thread_queue_size", "1024"},
               kDefaultCapture,
               {"-i", "video=Cam A:audio=Mic 1"}}),
       0, 0},

      {Platform::Linux, "test", "test", concat({kTestPicture, kTestTone}), 0, 1},
      {Platform::Linux, "test", "", concat({kTestPicture, kSilence}), 0, 1},
      {Platform::Linux, "test", "hw:1,0",
       concat({kTestPicture, {"-f", "alsa", "-thread_queue_size", "1024", "-i", "hw:1,0"}}), 0, 1},
      {Platform::Linux, "/dev/video0", "test",
       concat(
           {{"-f", "v4l2", "-thread_queue_size", "1024"}, kDefaultCapture, {"-i", "/dev/video0"}, kTestTone}),
       0, 1},
      {Platform::Linux, "/dev/video0", "",
       concat(
           {{"-f", "v4l2", "-thread_queue_size", "1024"}, kDefaultCapture, {"-i", "/dev/video0"}, kSilence}),
       0, 1},
      {Platform::Linux, "/dev/video0", "hw:1,0",
       concat({{"-f", "v4l2", "-thread_queue_size", "1024"},
               kDefaultCapture,
               {"-i", "/dev/video0"},
               {"-f", "alsa", "-thread_queue_size", "1024", "-i", "hw:1,0"}}),
       0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(util::toText(c.platform)) + " cam=" + c.cam + " mic=" + c.mic);
    for (Mode mode : {Mode::Preview, Mode::Live}) {
      // Both modes are held to the same inputs, so a preview opens the devices just as the live
      // run does.
      const Args args = buildArgs(c.platform, mode, false, "", settings(c.cam, c.mic));
      EXPECT_EQ(Args(args.begin(), args.begin() + 6), kGlobal);
      EXPECT_EQ(inputSection(args), c.inputs);
      const std::string graph = graphOf(args);
      // Searching backwards from position 0 can match only at the start, so this is a test for a
      // prefix.
      EXPECT_EQ(graph.rfind("[" + std::to_string(c.v) + ":v]scale=-2:720,", 0), 0u) << graph;
      // The sound chain must directly follow the preview chain. For a Darwin camera with its
      // microphone the text sought is "[p];[0:a]aresample=48000,".
      EXPECT_NE(graph.find("[p];[" + std::to_string(c.a) + ":a]aresample=48000,"), std::string::npos)
          << graph;
    }
  }
}

// Capture options stand only in a camera's device input: probed ones as
// given, else the default set; with the plain flag the platform's plain set.
TEST(BuildArgs, CaptureOptionSets) {
  const Args probed = {"-video_size", "1920x1080", "-framerate", "29.970030"};
  // The plain flag wins over probed options. Its set is a bare frame rate on Darwin and empty on
  // Windows and Linux, where the device then chooses for itself.
  struct Case {
    Platform platform;
    bool plain;
    Args capOpts;
    Args want;
  } cases[] = {
      {Platform::Darwin, false, probed, probed},
      {Platform::Darwin, false, {}, kDefaultCapture},
      {Platform::Darwin, true, probed, {"-framerate", "30"}},
      {Platform::Darwin, true, {}, {"-framerate", "30"}},
      {Platform::Windows, false, probed, probed},
      {Platform::Windows, false, {}, kDefaultCapture},
      {Platform::Windows, true, probed, {}},
      {Platform::Linux, false, probed, probed},
      {Platform::Linux, false, {}, kDefaultCapture},
      {Platform::Linux, true, probed, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(util::toText(c.platform)) + (c.plain ? " plain" : "") +
                 " capOpts=" + std::to_string(c.capOpts.size()));
    app::Config cfg = settings("Cam A", "test");
    cfg.capOpts = c.capOpts;
    const Args args = buildArgs(c.platform, Mode::Live, c.plain, "", cfg);
    const Args inputs = inputSection(args);
    // "1024" is the queue size, the last text before the capture options, and the first "-i" ends
    // them. The camera input comes first, so both searches land in it. For a plain Windows input
    // the two are neighbours and the range between them is empty.
    auto opts = std::find(inputs.begin(), inputs.end(), "1024");
    auto in = std::find(inputs.begin(), inputs.end(), "-i");
    ASSERT_NE(opts, inputs.end());
    ASSERT_LT(opts, in);
    EXPECT_EQ(Args(opts + 1, in), c.want);

    // Never with the test picture nor in an input carrying only a microphone.
    for (const std::string mic : {"test", "", "Mic 1"}) {
      // The same options are set here, so their absence shows that the test camera leaves them
      // out, not that there were none to use.
      app::Config test = settings("test", mic);
      test.capOpts = c.capOpts;
      const Args testArgs = buildArgs(c.platform, Mode::Live, c.plain, "", test);
      for (const char* opt : {"-framerate", "-video_size"}) {
        // Counts whole texts, so the size and rate inside the testsrc2 description do not count.
        EXPECT_EQ(std::count(testArgs.begin(), testArgs.end(), opt), 0) << "mic=" << mic;
      }
    }
  }
}

// The extra rendition is switched on for a preview first and must leave no trace there, then for a
// live run, then off again.
TEST(BuildArgs, ExtraRenditionOnlyInALiveRun) {
  app::Config cfg = settings("test", "test");
  cfg.Extra = true;

  const Args preview = buildArgs(Platform::Darwin, Mode::Preview, false, "", cfg);
  EXPECT_EQ(graphOf(preview), kGraph720);
  EXPECT_EQ(std::count(preview.begin(), preview.end(), "[v2]"), 0);
  EXPECT_EQ(std::count(preview.begin(), preview.end(), "[a2]"), 0);
  EXPECT_EQ(preview.size(), 34u);

  const Args live = buildArgs(Platform::Darwin, Mode::Live, false, "", cfg);
  const std::string graph = graphOf(live);
  EXPECT_NE(graph.find("split=3[v][v2s][p0];[v2s]scale=-2:360[v2];"), std::string::npos) << graph;
  EXPECT_NE(graph.find("asplit=2[a][a2]"), std::string::npos) << graph;
  // 6 global, 10 test inputs, 6 graph and maps, 59 outputs, 9 preview output.
  EXPECT_EQ(live.size(), 90u);
  // Steps over the nine preview texts to the three of the tee. The backup path is empty, so the
  // tee ends with the extra rendition's pipe and has no third output.
  EXPECT_EQ(Args(live.end() - 12, live.end() - 9),
            (Args{"-f", "tee",
                  "[f=mpegts:select=\\'v:0,a:0\\':onfail=abort]pipe:3|"
                  "[f=mpegts:select=\\'v:1,a:1\\':onfail=abort]pipe:4"}));
  EXPECT_EQ(Args(live.end() - 9, live.end()), kPreviewOut);

  cfg.Extra = false;
  const Args single = buildArgs(Platform::Darwin, Mode::Live, false, "", cfg);
  EXPECT_EQ(graphOf(single), kGraph720);
  // Thirty fewer than with the extra rendition: its 26 encoder texts and the 4 of its two maps.
  // That leaves 6 + 10 + 6 + 26 + 3 + 9 = 60.
  EXPECT_EQ(single.size(), 60u);
  EXPECT_EQ(std::count(single.begin(), single.end(), "-c:v:1"), 0);
  EXPECT_EQ(Args(single.end() - 9, single.end()), kPreviewOut);
}

// Any mode but Live is a preview.
TEST(BuildArgs, OtherModesBuildAPreview) {
  for (Mode mode : {Mode::Preview, Mode::Idle}) {
    const Args args = buildArgs(Platform::Darwin, mode, false, "", settings("test", "test"));
    // The length alone tells the two kinds apart: a live list with these sources has at least 60
    // texts.
    EXPECT_EQ(args.size(), 34u) << app::toText(mode);
    EXPECT_EQ(std::count(args.begin(), args.end(), "pipe:3"), 0) << app::toText(mode);
  }
}

// Names are matched exactly: an empty, unknown or differently written one, such as "High", gives
// the standard figures. In each row the buffer is twice the bit rate, so 2500k goes with 5000k.
TEST(BuildArgs, QualityLevels) {
  struct Case {
    std::string quality;
    std::string h, k, buf, h2, k2, buf2;
  } cases[] = {
      {"low", "480", "1200k", "2400k", "240", "400k", "800k"},
      {"standard", "720", "2500k", "5000k", "360", "800k", "1600k"},
      {"high", "1080", "4500k", "9000k", "480", "1200k", "2400k"},
      {"", "720", "2500k", "5000k", "360", "800k", "1600k"},
      {"ultra", "720", "2500k", "5000k", "360", "800k", "1600k"},
      {"High", "720", "2500k", "5000k", "360", "800k", "1600k"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("quality=" + c.quality);
    app::Config cfg = settings("test", "test");
    cfg.Quality = c.quality;
    cfg.Extra = true;
    const Args args = buildArgs(Platform::Darwin, Mode::Live, false, "", cfg);
    const std::string graph = graphOf(args);
    // The comma ends the height, so a longer number that begins with the same digits would not
    // pass.
    EXPECT_EQ(graph.rfind("[0:v]scale=-2:" + c.h + ",", 0), 0u) << graph;
    EXPECT_NE(graph.find("[v2s]scale=-2:" + c.h2 + "[v2]"), std::string::npos) << graph;
    // Leaves out 22 texts in front (6 global, 10 for the test inputs, 6 for the graph and main
    // maps) and the 9 of the preview output. What remains are the 59 texts of the encoders and the
    // tee.
    const Args outputs(args.begin() + 22, args.end() - 9);
    // clang-format off
    const Args want = {
        "-map", "[v2]", "-map", "[a2]",
        "-c:v:0", "libx264", "-preset:v:0", "veryfast", "-tune:v:0", "zerolatency", "-b:v:0", c.k,
        "-maxrate:v:0", c.k, "-bufsize:v:0", c.buf, "-g:v:0", "60", "-keyint_min:v:0", "60",
        "-sc_threshold:v:0", "0", "-c:a:0", "aac", "-b:a:0", "128k", "-ar:a:0", "48000", "-ac:a:0", "2",
        "-c:v:1", "libx264", "-preset:v:1", "veryfast", "-tune:v:1", "zerolatency", "-b:v:1", c.k2,
        "-maxrate:v:1", c.k2, "-bufsize:v:1", c.buf2, "-g:v:1", "60", "-keyint_min:v:1", "60",
        "-sc_threshold:v:1", "0", "-c:a:1", "aac", "-b:a:1", "96k", "-ar:a:1", "48000", "-ac:a:1", "2",
        "-f", "tee",
        "[f=mpegts:select=\\'v:0,a:0\\':onfail=abort]pipe:3|[f=mpegts:select=\\'v:1,a:1\\':onfail=abort]pipe:4"};
    // clang-format on
    EXPECT_EQ(outputs, want);
    // The suffix must name the height the graph scales to, "240p" for low, so both have to change
    // together.
    EXPECT_EQ(extraSuffix(cfg), c.h2 + "p");
  }
}

}  // namespace
}  // namespace engine
