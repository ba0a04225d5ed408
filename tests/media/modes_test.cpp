/*
 * Checks how a camera's size and frame rate are settled: FFmpeg's listing for avfoundation, dshow
 * or v4l2 is parsed into modes, one mode is chosen for a target height, and that mode becomes
 * input arguments. Tables first test these steps on listings held as text, then the probe is run
 * against a fake ffmpeg that logs its arguments. The last tests take the whole path through an
 * App, which keeps the answer for each camera and height until a rescan clears it. They count the
 * fake's runs and read the log lines to tell a stored answer from a new probe.
 */
#include "media/modes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/log.h"
#include "media/device_list.h"
#include "support/fake_tool.h"
#include "support/log_lines.h"
#include "support/temp_dir.h"
#include "util/text.h"

namespace {

using media::camMode;
using media_test::printing;
using media_test::runsOf;
using media_test::writeTool;
using testing_support::LogLines;
using testing_support::TempDir;
using Strings = std::vector<std::string>;
using util::Platform;

// The shape of one mode, for tables.
struct M {
  std::int64_t w, h;
  double fps;
  // fpsText is the rate as it is passed on to FFmpeg. A row that leaves off codec or pixFmt
  // expects them to be empty.
  std::string fpsText, codec = {}, pixFmt = {};
};

M shape(const camMode& m) { return {m.W, m.H, m.FPS, m.FPSText, m.Codec, m.PixFmt}; }

// Compares position by position, so the tables also fix the order of the modes. The ASSERT ends
// only this function, before an index could run past the shorter list; the caller goes on with its
// next row.
void expectModes(const std::vector<camMode>& got, const std::vector<M>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < want.size(); i++) {
    const M g = shape(got[i]);
    EXPECT_EQ(g.w, want[i].w) << what << " #" << i;
    EXPECT_EQ(g.h, want[i].h) << what << " #" << i;
    EXPECT_DOUBLE_EQ(g.fps, want[i].fps) << what << " #" << i;
    EXPECT_EQ(g.fpsText, want[i].fpsText) << what << " #" << i;
    EXPECT_EQ(g.codec, want[i].codec) << what << " #" << i;
    EXPECT_EQ(g.pixFmt, want[i].pixFmt) << what << " #" << i;
  }
}

// The rate text is made from the number, so 23.9 gives "23.9". With neither codec nor pixFmt the
// mode looks like one from avfoundation, whose listing names no format.
camMode mode(std::int64_t w, std::int64_t h, double fps, std::string codec = "", std::string pixFmt = "") {
  return camMode{w, h, fps, util::format("%g", fps), std::move(codec), std::move(pixFmt)};
}

// How avfoundation answers a size that the camera does not offer.
const std::string kAvfTag = "[avfoundation @ 0x7f9e5b704c80] ";
// The mode lines stand between lines that the parser has to ignore. One of those holds 16x16,
// which must not be taken for a mode.
std::string avfListing(const std::vector<std::string>& modes) {
  std::string out = kAvfTag + "Selected video size (16x16) is not supported by the device.\n" + kAvfTag +
                    "Supported modes:\n";
  for (const std::string& m : modes) out += kAvfTag + "  " + m + "\n";
  return out + "FaceTime HD Camera:none: Input/output error\n";
}

TEST(ParseAVFModes, Table) {
  struct Case {
    const char* what;
    // Several entries may share a line, tabs and carriage returns may stand between the two rates,
    // and bytes that are not valid UTF-8 next to an entry do not hide it.
    std::string text;
    // Entries with the same size and upper rate are one mode even if their lower rates differ: of
    // the four in the duplicates row, one at 30.000030 and one at 30.000000 remain. A zero size, a
    // zero rate or a rate that is no number, such as 1.2.3 or a lone dot, drops that entry and
    // leaves the others.
    std::vector<M> modes;
  } cases[] = {
      {"typical",
       avfListing({"640x480@[1.000000 30.000030]fps", "1280x720@[1.000000 30.000030]fps",
                   "1920x1080@[15.000000 60.000240]fps"}),
       {{640, 480, 30.00003, "30.000030"},
        {1280, 720, 30.00003, "30.000030"},
        {1920, 1080, 60.00024, "60.000240"}}},
      {"duplicates count once",
       avfListing({"1280x720@[1.000000 30.000030]fps", "1280x720@[1.000000 30.000030]fps",
                   "1280x720@[1.000000 30.000000]fps", "1280x720@[15.000000 30.000030]fps"}),
       {{1280, 720, 30.00003, "30.000030"}, {1280, 720, 30, "30.000000"}}},
      {"unusable modes are skipped",
       avfListing({"0x720@[1 30]fps", "1280x0@[1 30]fps", "1280x720@[1 0.0]fps", "1280x720@[1 1.2.3]fps",
                   "1280x720@[1 .]fps", "640x360@[1 25]fps"}),
       {{640, 360, 25, "25"}}},
      {"several on one line, blanks inside the brackets",
       "320x240@[5\t\t15]fps 352x288@[5 \r 15]fps",
       {{320, 240, 15, "15"}, {352, 288, 15, "15"}}},
      {"invalid UTF-8 around",
       "\xff\xfe"
       "800x600@[1.0 29.97]fps\xff",
       {{800, 600, 29.97, "29.97"}}},
      {"nothing usable", "FaceTime HD Camera:none: Input/output error\n", {}},
  };
  for (const auto& c : cases) expectModes(media::parseAVFModes(c.text), c.modes, c.what);
}

// Each line gives a range, and the larger size is used. A rate range that takes in 30 is set to
// 30, so 5 to 60.0002 gives "30". A range wholly above or below 30 keeps its upper rate and text:
// 60 to 60.0002 gives "60.0002", and 7.5 to 15 gives "15".
TEST(ParseDshowModes, Table) {
  const std::string tag = "[dshow @ 000001c5d4a1b2c0]   ";
  struct Case {
    const char* what;
    // A lower rate that cannot be read does not discard the line: 1.2.3 to 60 gives 60.
    std::string text;
    // Duplicates are judged by the upper rate as listed, before it is set to 30. A line with 30.0
    // therefore stays beside one with 30, though both end as the same mode. A different smallest
    // size makes no new mode, but mjpeg as vcodec and mjpeg as pixel_format are two.
    std::vector<M> modes;
  } cases[] = {
      {"codec and pixel format, rates spanning 30",
       tag + "DirectShow video device options (from video devices)\n" + tag + "Pin \"Capture\"\n" + tag +
           "vcodec=mjpeg  min s=1280x720 fps=5 max s=1280x720 fps=30\n" + tag +
           "pixel_format=yuyv422  min s=640x480 fps=5 max s=1280x720 fps=60.0002\n",
       {{1280, 720, 30, "30", "mjpeg", ""}, {1280, 720, 30, "30", "", "yuyv422"}}},
      {"rates above 30 keep their text",
       tag + "vcodec=h264  min s=1920x1080 fps=60 max s=1920x1080 fps=60.0002\n",
       {{1920, 1080, 60.0002, "60.0002", "h264", ""}}},
      {"rates below 30 keep their text",
       tag + "pixel_format=nv12  min s=640x480 fps=7.5 max s=640x480 fps=15\n",
       {{640, 480, 15, "15", "", "nv12"}}},
      {"lowest rate unreadable",
       tag + "pixel_format=nv12  min s=640x480 fps=1.2.3 max s=640x480 fps=60\n",
       {{640, 480, 60, "60", "", "nv12"}}},
      {"duplicates by format, size and listed rate",
       tag + "vcodec=mjpeg  min s=1280x720 fps=5 max s=1280x720 fps=30\n" + tag +
           "vcodec=mjpeg  min s=640x480 fps=10 max s=1280x720 fps=30\n" + tag +
           "pixel_format=mjpeg  min s=1280x720 fps=5 max s=1280x720 fps=30\n" + tag +
           "vcodec=mjpeg  min s=1280x720 fps=5 max s=1280x720 fps=30.0\n",
       {{1280, 720, 30, "30", "mjpeg", ""},
        {1280, 720, 30, "30", "", "mjpeg"},
        {1280, 720, 30, "30", "mjpeg", ""}}},
      {"unusable",
       tag + "vcodec=mjpeg  min s=1280x720 fps=5 max s=0x720 fps=30\n" + tag +
           "vcodec=mjpeg  min s=1280x720 fps=0 max s=1280x720 fps=0\n",
       {}},
      {"nothing usable", "video=Cam: I/O error\n", {}},
  };
  for (const auto& c : cases) expectModes(media::parseDshowModes(c.text), c.modes, c.what);
}

// The rate decides first: if any mode lies from 23.9 to 31 fps, the others are out. Then the
// shortest height at or above the target wins, or else the tallest below it. After that a raw
// format goes before a compressed one, then the higher rate, and last the listing order.
TEST(ChooseMode, Table) {
  const camMode k1080 = mode(1920, 1080, 30), k720 = mode(1280, 720, 30), k480 = mode(640, 480, 30);
  struct Case {
    const char* what;
    // For a target of 720 with 480 and 1080 on offer, 1080 is chosen although 480 is nearer, 240
    // lines away against 360.
    std::vector<camMode> modes;
    // With no rate near 30 the modes are scored and the lowest score wins, before height is looked
    // at. A rate below 30 counts twice its distance: 15 fps scores (30 - 15) * 2 = 30 and loses to
    // 50 fps with 50 - 30 = 20. At 20 and 45 fps the scores are 20 and 15, so the 480-line mode
    // wins even for a target of 1080.
    std::int64_t target;
    // In the row on the bounds, 23.8 and 31.1 fall out. The two left are both below 720, so the
    // taller one, 640x480 at index 2, is expected.
    size_t chosen;  // index into modes
  } cases[] = {
      {"exact height 720", {k1080, k720, k480}, 720, 1},
      {"exact height 1080", {k480, k720, k1080}, 1080, 2},
      {"exact height 480", {k1080, k720, k480}, 480, 2},
      {"tallest below the target", {k480, k720}, 1080, 1},
      {"shortest at or above the target", {mode(3840, 2160, 30), k1080, k480}, 720, 1},
      {"above the target beats below", {k480, k1080}, 720, 1},
      {"near 30 beats any other rate", {mode(1280, 720, 60), k480}, 720, 1},
      {"near 30 spans 23.9 to 31",
       {mode(1280, 720, 23.8), mode(1280, 720, 31.1), mode(640, 480, 23.9), mode(320, 240, 31)},
       720,
       2},
      {"none near 30: 60 fps scores 0.5", {mode(1280, 720, 15), mode(1280, 720, 60)}, 720, 1},
      {"none near 30: 58 counts as 60", {mode(1280, 720, 50), mode(1280, 720, 58)}, 720, 1},
      {"none near 30: slow counts double", {mode(1280, 720, 20), mode(1280, 720, 50)}, 720, 1},
      {"none near 30: 15 fps scores 30, 50 fps scores 20",
       {mode(1280, 720, 15), mode(1280, 720, 50)},
       720,
       1},
      {"none near 30: 45 beats 20 even when shorter", {mode(1920, 1080, 20), mode(640, 480, 45)}, 1080, 1},
      {"all near 30: the higher rate on a tie", {mode(1280, 720, 24), mode(1280, 720, 30)}, 720, 1},
      {"raw format before a compressed one",
       {mode(1280, 720, 30, "mjpeg"), mode(1280, 720, 30, "", "yuyv422")},
       720,
       1},
      {"raw format even at a lower rate",
       {mode(1280, 720, 30, "mjpeg"), mode(1280, 720, 25, "", "nv12")},
       720,
       1},
      {"height decides before the format",
       {mode(1280, 720, 30, "mjpeg"), mode(640, 480, 30, "", "yuyv422")},
       720,
       0},
      {"ties kept in listing order", {mode(1280, 720, 30), mode(1920, 720, 30), mode(640, 720, 30)}, 720, 0},
      {"ties kept in listing order among codecs",
       {mode(1280, 720, 30, "mjpeg"), mode(1280, 720, 30, "h264")},
       720,
       0},
      {"a lone mode", {mode(160, 120, 5)}, 1080, 0},
  };
  for (const auto& c : cases) {
    const auto [m, found] = media::chooseMode(c.modes, c.target);
    ASSERT_TRUE(found) << c.what;
    const camMode& want = c.modes[c.chosen];
    // Tied modes differ in width or codec, so these fields show which of them was taken. FPSText
    // is not compared.
    EXPECT_TRUE(m.W == want.W && m.H == want.H && m.FPS == want.FPS && m.Codec == want.Codec &&
                m.PixFmt == want.PixFmt)
        << c.what << ": got " << m.W << "x" << m.H << "@" << m.FPS << " " << m.Codec << m.PixFmt;
  }
  // With no modes to choose from, the second value is false and the mode has no meaning.
  EXPECT_FALSE(media::chooseMode({}, 720).second);
}

// How FFmpeg lists a v4l2 camera's formats ("-list_formats all"): one line
// per format, then the end of the run.
const std::string kV4L2Tag = "[video4linux2,v4l2 @ 0x55d5c8a3e440] ";
// The constants below call this while they are being initialised, so kV4L2Tag has to stay defined
// above them.
std::string v4l2Listing(const std::vector<std::string>& formats) {
  std::string out;
  for (const std::string& f : formats) out += kV4L2Tag + f + "\n";
  return out + "/dev/video0: Immediate exit requested\n";
}
// A laptop camera with raw pictures only.
const std::string kLaptop =
    v4l2Listing({"Raw       :     yuyv422 :           YUYV 4:2:2 : 640x480 320x180 320x240 424x240 640x360 "
                 "848x480 1280x720"});
// A USB webcam with raw, H.264 and MJPEG pictures.
const std::string kWebcam = v4l2Listing({
    "Raw       :     yuyv422 :           YUYV 4:2:2 : 640x480 160x90 960x720 1280x720 1920x1080",
    "Compressed:        h264 :                H.264 : 640x480 160x90 1280x720 1920x1080",
    "Compressed:       mjpeg :          Motion-JPEG : 640x480 160x90 960x720 1280x720 1920x1080",
});
// An HDMI capture stick (MJPEG listed first) and a capture card that gives
// raw pictures in one size only.
const std::string kCaptureStick = v4l2Listing({
    "Compressed:       mjpeg :          Motion-JPEG : 1920x1080 1280x1024 1280x960 1280x720 720x480 640x480",
    "Raw       :     yuyv422 :           YUYV 4:2:2 : 1920x1080 1280x1024 1280x960 1280x720 720x480 640x480",
});
// With two raw formats in the same single size, only the listing order is left to choose by.
const std::string kCaptureCard = v4l2Listing({
    "Raw       :     yuyv422 :           YUYV 4:2:2 : 1920x1080",
    "Raw       :        nv12 :         Y/UV 4:2:0 : 1920x1080",
});
// No camera at that node.
const std::string kNoCamera = kV4L2Tag +
                              "Cannot open video device /dev/video0: No such file or directory\n"
                              "/dev/video0: No such file or directory\n";

// The listing has sizes but no rates, so each mode is expected at 30. The kind of a line decides
// which field its format fills: Raw gives a pixel format, Compressed a codec.
TEST(ParseV4L2Modes, Table) {
  auto raw = [](std::int64_t w, std::int64_t h, std::string f) {
    return M{w, h, 30, "30", "", std::move(f)};
  };
  auto comp = [](std::int64_t w, std::int64_t h, std::string f) {
    return M{w, h, 30, "30", std::move(f), ""};
  };
  struct Case {
    const char* what;
    // The range {48-1920, 4}x{32-1080, 2} gives one mode of its largest size, 1920x1080. The word
    // Emulated before the sizes is passed over. A format marked Unsupported gives no mode even
    // with a size, and neither does a format without sizes.
    std::string text;
    // A line gives one mode for each usable size, in listing order. 640x480 listed twice for h264
    // counts once, and 0x480 and 640x0 are dropped while the 320x240 after them is kept.
    std::vector<M> modes;
  } cases[] = {
      {"laptop camera",
       kLaptop,
       {raw(640, 480, "yuyv422"), raw(320, 180, "yuyv422"), raw(320, 240, "yuyv422"),
        raw(424, 240, "yuyv422"), raw(640, 360, "yuyv422"), raw(848, 480, "yuyv422"),
        raw(1280, 720, "yuyv422")}},
      {"capture card", kCaptureCard, {raw(1920, 1080, "yuyv422"), raw(1920, 1080, "nv12")}},
      {"formats of each kind",
       v4l2Listing({"Raw       :     yuyv422 :           YUYV 4:2:2 : 640x480",
                    "Compressed:        h264 :                H.264 : 640x480 640x480",
                    "Compressed:       mjpeg :          Motion-JPEG : 640x480"}),
       {raw(640, 480, "yuyv422"), comp(640, 480, "h264"), comp(640, 480, "mjpeg")}},
      {"a size range gives its largest size",
       v4l2Listing({"Raw       :     yuyv422 :           YUYV 4:2:2 : {48-1920, 4}x{32-1080, 2}"}),
       {raw(1920, 1080, "yuyv422")}},
      {"emulated formats, formats FFmpeg cannot take, no sizes",
       v4l2Listing({"Raw       :       rgb24 :                 RGB3 : Emulated : 640x480 1280x720",
                    "Raw       : Unsupported :                 Y10B : 640x480",
                    "Compressed: Unsupported :          1FPR (FFmpeg) : 1280x720",
                    "Raw       :        gray :             8-bit Greyscale :"}),
       {raw(640, 480, "rgb24"), raw(1280, 720, "rgb24")}},
      {"unusable sizes, carriage returns",
       kV4L2Tag + "Raw       :     yuyv422 :           YUYV 4:2:2 : 0x480 640x0 320x240\r\n",
       {raw(320, 240, "yuyv422")}},
      {"no camera", kNoCamera, {}},
  };
  for (const auto& c : cases) expectModes(media::parseV4L2Modes(c.text), c.modes, c.what);
}

// The height is settled first: the shortest at or above the target, else the tallest below. The
// widest of that height follows, so 848x480 beats 640x480. Only then does the format count: MJPEG
// goes first from 720 lines up, raw below that, and H.264 is taken when nothing else has the size.
TEST(ChooseV4L2Mode, Table) {
  struct Case {
    const char* what;
    std::string listing;
    // The height of the mode, not the target, decides between MJPEG and raw: for a target of 480
    // with only 1280x720 on offer, MJPEG is expected.
    std::int64_t target;
    const char* chosen;  // WxH and format
  } cases[] = {
      {"laptop camera at 720", kLaptop, 720, "1280x720 yuyv422"},
      {"laptop camera at 1080: the tallest below", kLaptop, 1080, "1280x720 yuyv422"},
      {"laptop camera at 480: the widest of that height", kLaptop, 480, "848x480 yuyv422"},
      {"webcam at 720: MJPEG", kWebcam, 720, "1280x720 mjpeg"},
      {"webcam at 1080: MJPEG", kWebcam, 1080, "1920x1080 mjpeg"},
      {"webcam at 480: raw", kWebcam, 480, "640x480 yuyv422"},
      {"capture stick at 720: MJPEG though raw is listed too", kCaptureStick, 720, "1280x720 mjpeg"},
      {"capture stick at 480", kCaptureStick, 480, "720x480 yuyv422"},
      {"capture card at 720: its one size, raw in listing order", kCaptureCard, 720, "1920x1080 yuyv422"},
      {"raw before H.264 without MJPEG",
       v4l2Listing({"Compressed:        h264 :                H.264 : 1280x720",
                    "Raw       :        nv12 :           Y/UV 4:2:0 : 1280x720"}),
       720, "1280x720 nv12"},
      {"H.264 when nothing else is there",
       v4l2Listing({"Compressed:        h264 :                H.264 : 1280x720"}), 720, "1280x720 h264"},
      {"the size decides before the format",
       v4l2Listing({"Raw       :     yuyv422 :           YUYV 4:2:2 : 320x240",
                    "Compressed:       mjpeg :          Motion-JPEG : 640x480"}),
       480, "640x480 mjpeg"},
      {"MJPEG from 720 lines up, whatever the target",
       v4l2Listing({"Raw       :     yuyv422 :           YUYV 4:2:2 : 1280x720",
                    "Compressed:       mjpeg :          Motion-JPEG : 1280x720"}),
       480, "1280x720 mjpeg"},
  };
  for (const auto& c : cases) {
    const auto [m, found] = media::chooseV4L2Mode(media::parseV4L2Modes(c.listing), c.target);
    ASSERT_TRUE(found) << c.what;
    // A parsed mode has either a codec or a pixel format, so joining the two fields gives the one
    // name that is set.
    EXPECT_EQ(std::to_string(m.W) + "x" + std::to_string(m.H) + " " + m.Codec + m.PixFmt, c.chosen) << c.what;
  }
  // An error text in place of a listing parses to no modes, and the choice then reports that it
  // found none.
  EXPECT_FALSE(media::chooseV4L2Mode(media::parseV4L2Modes(kNoCamera), 720).second);
}

// Size and rate are passed on each platform, but the format is named differently. Linux uses
// -input_format for both kinds, Windows -vcodec or -pixel_format, and Darwin passes none, even
// when the mode has a codec.
TEST(ModeArgs, Table) {
  const camMode avf{1280, 720, 30.00003, "30.000030", "", ""};
  const camMode codec{1920, 1080, 30, "30", "mjpeg", ""};
  // The number is 60 and the text 60.0002. The rows expect the text, so the rate goes back to
  // FFmpeg as it was listed, without rounding.
  const camMode raw{640, 480, 60, "60.0002", "", "yuyv422"};
  struct Case {
    Platform platform;
    camMode m;
    Strings args;
  } cases[] = {
      {Platform::Darwin, avf, {"-video_size", "1280x720", "-framerate", "30.000030"}},
      {Platform::Darwin, codec, {"-video_size", "1920x1080", "-framerate", "30"}},
      {Platform::Linux, raw, {"-input_format", "yuyv422", "-video_size", "640x480", "-framerate", "60.0002"}},
      {Platform::Linux, codec, {"-input_format", "mjpeg", "-video_size", "1920x1080", "-framerate", "30"}},
      {Platform::Linux, avf, {"-video_size", "1280x720", "-framerate", "30.000030"}},
      {Platform::Windows, codec, {"-vcodec", "mjpeg", "-video_size", "1920x1080", "-framerate", "30"}},
      {Platform::Windows,
       raw,
       {"-pixel_format", "yuyv422", "-video_size", "640x480", "-framerate", "60.0002"}},
      {Platform::Windows, avf, {"-video_size", "1280x720", "-framerate", "30.000030"}},
  };
  for (const auto& c : cases) EXPECT_EQ(media::modeArgs(c.platform, c.m), c.args) << util::toText(c.platform);
}

// Both lines have the same size and rate, so the format decides. The raw one wins though it is
// listed second, and the field it fills then selects -pixel_format instead of -vcodec.
TEST(ModeArgs, DshowRawFormatPreferred) {
  const std::string listing =
      "[dshow @ 0]   vcodec=mjpeg  min s=1280x720 fps=5 max s=1280x720 fps=30\n"
      "[dshow @ 0]   pixel_format=yuyv422  min s=1280x720 fps=5 max s=1280x720 fps=30\n";
  const auto [m, found] = media::chooseMode(media::parseDshowModes(listing), 720);
  ASSERT_TRUE(found);
  EXPECT_EQ(media::modeArgs(Platform::Windows, m),
            (Strings{"-pixel_format", "yuyv422", "-video_size", "1280x720", "-framerate", "30"}));
}

TEST(ProbeModes, CommandLines) {
  TempDir tmp;
  // The listing goes to standard error and the fake exits with 1, yet the first Darwin row expects
  // a mode, so a failed run must still be read.
  const std::string tool =
      writeTool(tmp, "ffmpeg", printing(avfListing({"1280x720@[1.000000 30.000030]fps"})) + " >&2\nexit 1");
  struct Case {
    Platform platform;
    const char* cam;
    // Darwin gets its list by asking for 16x16 and reading the refusal, while Windows and Linux
    // have an option that asks for the list. The name test and an empty name start no program.
    Strings runs;
    // The fake answers in avfoundation's form whatever it is asked, so the Windows and Linux rows
    // find no modes; there the command line is what counts.
    size_t modes;
  } cases[] = {
      {Platform::Darwin,
       "FaceTime HD Camera",
       {"<-hide_banner><-f><avfoundation><-video_size><16x16><-i><FaceTime HD "
        "Camera:none><-frames:v><1><-f><null><->"},
       1},
      {Platform::Windows,
       "USB Cam",
       {"<-hide_banner><-f><dshow><-list_options><true><-i><video=USB Cam>"},
       0},
      {Platform::Linux, "/dev/video0", {"<-hide_banner><-f><v4l2><-list_formats><all><-i></dev/video0>"}, 0},
      {Platform::Linux, "test", {}, 0},
      {Platform::Darwin, "test", {}, 0},
      {Platform::Darwin, "", {}, 0},
  };
  for (const auto& c : cases) {
    ::unlink((tool + ".log").c_str());
    EXPECT_EQ(media::probeModes(tool, c.platform, c.cam).size(), c.modes)
        << util::toText(c.platform) << " " << c.cam;
    EXPECT_EQ(runsOf(tool), c.runs) << util::toText(c.platform) << " " << c.cam;
  }
  // An empty program path and a program that does not exist both give no modes instead of an
  // error.
  EXPECT_TRUE(media::probeModes("", Platform::Darwin, "FaceTime HD Camera").empty());
  EXPECT_TRUE(media::probeModes(tmp.file("missing"), Platform::Darwin, "FaceTime HD Camera").empty());
}

// The fake prints its one mode and then sleeps past the limit. It prints to standard output here
// and to standard error in the test above, so the probe has to read both.
TEST(ProbeModes, HangingProbeIsKilledAndReadsAsNothing) {
  TempDir tmp;
  const std::string tool = writeTool(
      tmp, "ffmpeg", printing(avfListing({"1280x720@[1.000000 30.000030]fps"})) + "\nexec sleep 30");
  const auto t0 = std::chrono::steady_clock::now();
  // What was printed before the kill is still read.
  EXPECT_EQ(media::probeModes(tool, Platform::Darwin, "Cam", std::chrono::milliseconds(1000)).size(), 1u);
  // 10 seconds lies between the limit of 1 second and the sleep of 30, so passing shows that the
  // fake was not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  const std::string silent = writeTool(tmp, "silent", "exec sleep 30");
  EXPECT_TRUE(media::probeModes(silent, Platform::Darwin, "Cam", std::chrono::milliseconds(300)).empty());
}

// An App whose FFmpeg is a fake that prints an avfoundation mode listing and
// logs each run.
class CameraOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_shared<app::App>();
    app_->platform = Platform::Darwin;
    // Four entries with one duplicate leave three modes, the number that the log line gives.
    app_->ffmpeg = writeTool(
        tmp_, "ffmpeg",
        printing(avfListing({"640x480@[1.000000 30.000030]fps", "1280x720@[1.000000 30.000030]fps",
                             "1280x720@[1.000000 30.000030]fps", "1920x1080@[1.000000 30.000030]fps"})) +
            " >&2\nexit 1");
    app_->logger = &logger_;
  }
  // Only the camera and the quality are set here; platform and program come from the App. The
  // quality stands for a height: low is 480, standard 720 and high 1080.
  std::vector<std::string> options(const std::string& cam, const std::string& quality) {
    app::Config run;
    run.Cam = cam;
    run.Quality = quality;
    return media::cameraOptions(*app_, run);
  }
  // Counts each start of the fake, those made by Rescan included, so a count that stays the same
  // means a stored answer.
  size_t runs() const { return runsOf(app_->ffmpeg).size(); }

  // Members are destroyed in reverse order, so app_ goes before the logger it points to, and the
  // logger before the lines it writes to. Keep this order.
  TempDir tmp_;
  LogLines lines_;
  app::Logger logger_{&lines_, nullptr};
  std::shared_ptr<app::App> app_;
};

// Answers are stored by camera name and height, not by the quality word. A quality of unknown is
// treated as 720 and so finds the answer already stored for standard.
TEST_F(CameraOptionsTest, ProbesOncePerCameraAndHeight) {
  const std::string cam = "FaceTime \"HD\" Camera";
  EXPECT_EQ(options(cam, "standard"), (Strings{"-video_size", "1280x720", "-framerate", "30.000030"}));
  EXPECT_EQ(runs(), 1u);
  // Quotes in the camera name are escaped. An avfoundation mode has no format name, so the line
  // ends with the blank that would stand before it.
  EXPECT_TRUE(util::endsWith(
      lines_.text(), " camera \"FaceTime \\\"HD\\\" Camera\": 3 formats, using 1280x720 at 30.000030 fps \n"))
      << lines_.text();

  EXPECT_EQ(options(cam, "standard"), (Strings{"-video_size", "1280x720", "-framerate", "30.000030"}));
  EXPECT_EQ(options(cam, "unknown"), (Strings{"-video_size", "1280x720", "-framerate", "30.000030"}));
  EXPECT_EQ(runs(), 1u);

  EXPECT_EQ(options(cam, "high"), (Strings{"-video_size", "1920x1080", "-framerate", "30.000030"}));
  // The listing is not shared between heights: asking for 1080 starts the fake again for the same
  // camera.
  EXPECT_EQ(runs(), 2u);
  {
    // The lock is held only inside the block, so Rescan is called without it.
    util::MutexLock l(app_->mu);
    ASSERT_TRUE(app_->modes.has_value());
    EXPECT_EQ(app_->modes->count(cam + "|720"), 1u);
    EXPECT_EQ(app_->modes->count(cam + "|1080"), 1u);
  }

  media::Rescan(*app_);
  {
    util::MutexLock l(app_->mu);
    // Rescan drops the whole cache, not single entries, so the optional has no value afterwards.
    EXPECT_FALSE(app_->modes.has_value());
  }
  options(cam, "standard");
  EXPECT_EQ(runs(), 4u);  // the listing of Rescan, then the probe again
}

// The test picture has no modes to ask for, so no program is started and nothing is logged. Its
// empty answer is still stored, under 480 for low.
TEST_F(CameraOptionsTest, TestPictureRunsNothingAndCachesEmpty) {
  EXPECT_TRUE(options("test", "low").empty());
  EXPECT_EQ(runs(), 0u);
  util::MutexLock l(app_->mu);
  // These two checks have to come before the last one: an empty optional must not be dereferenced,
  // and at throws when the key is missing.
  ASSERT_TRUE(app_->modes.has_value());
  ASSERT_EQ(app_->modes->count("test|480"), 1u);
  EXPECT_TRUE(app_->modes->at("test|480").empty());
  EXPECT_EQ(lines_.text(), "");
}

// An empty answer is stored like any other. The second call starts nothing, so a camera that gave
// no modes is not asked again for this height while the entry stands.
TEST_F(CameraOptionsTest, NothingUsableIsCachedEmptyWithoutALogLine) {
  // Replaces the fake at the path that the App already holds.
  writeTool(tmp_, "ffmpeg", "echo 'Cam:none: Input/output error' >&2\nexit 1");
  EXPECT_TRUE(options("Cam", "standard").empty());
  EXPECT_TRUE(options("Cam", "standard").empty());
  EXPECT_EQ(runs(), 1u);
  EXPECT_EQ(lines_.text(), "");
}

// On Linux the camera is asked through v4l2; the choice gives the format to
// the capture input and the log line names it.
TEST(CameraOptionsV4L2, ProbesTheListingAndNamesTheFormat) {
  TempDir tmp;
  LogLines lines;
  app::Logger logger(&lines, nullptr);
  // Declared after the logger and the lines, so it is destroyed before them.
  auto a = std::make_shared<app::App>();
  a->platform = Platform::Linux;
  a->logger = &logger;
  // The listing holds 5 + 4 + 5 = 14 sizes over its three formats, the number that both log lines
  // give.
  a->ffmpeg = writeTool(tmp, "ffmpeg", printing(kWebcam) + " >&2\nexit 1");
  app::Config run;
  run.Cam = "/dev/video0";
  run.Quality = "standard";
  EXPECT_EQ(media::cameraOptions(*a, run),
            (Strings{"-input_format", "mjpeg", "-video_size", "1280x720", "-framerate", "30"}));
  EXPECT_EQ(runsOf(a->ffmpeg), Strings{"<-hide_banner><-f><v4l2><-list_formats><all><-i></dev/video0>"});
  EXPECT_TRUE(
      util::endsWith(lines.text(), " camera \"/dev/video0\": 14 formats, using 1280x720 at 30 fps mjpeg\n"))
      << lines.text();
  // The height is now 480, where raw goes before MJPEG, so the same listing gives yuyv422. The new
  // height also means a second run of the fake.
  run.Quality = "low";
  EXPECT_EQ(media::cameraOptions(*a, run),
            (Strings{"-input_format", "yuyv422", "-video_size", "640x480", "-framerate", "30"}));
  EXPECT_TRUE(
      util::endsWith(lines.text(), " camera \"/dev/video0\": 14 formats, using 640x480 at 30 fps yuyv422\n"))
      << lines.text();
  EXPECT_EQ(runsOf(a->ffmpeg).size(), 2u);
}

}  // namespace
