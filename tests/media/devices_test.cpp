/*
 * Checks how device listings turn into the choices offered to the user, from single parsers up to
 * a full rescan. Text shaped like FFmpeg's output goes through parseAVFoundation or parseSources.
 * The Linux entries are then narrowed and named by v4l2Cameras and alsaInputs, and listDevices
 * runs the tool and appends the fixed test entries. The table tests feed text straight to the
 * parsers, while most listDevices tests run a small shell script in place of FFmpeg. The listing
 * constants and the fixed entries are shared, so a change to one of them shifts the expected
 * results of several tests.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "media/device_list.h"
#include "support/fake_tool.h"
#include "support/temp_dir.h"
#include "util/text.h"

namespace app {
// Printed by gtest on a failed comparison.
void PrintTo(const Device& d, std::ostream* os) {
  *os << "{" << d.ID << ", " << d.Name << ", " << d.index << "}";
}
// EXPECT_EQ on a vector of devices compares the elements inside the standard library, which finds
// this operator only because it sits in the namespace of Device. All three fields count, so a
// right name with a wrong index still fails.
bool operator==(const Device& a, const Device& b) {
  return a.ID == b.ID && a.Name == b.Name && a.index == b.index;
}
}  // namespace app

namespace {

using app::Device;
using media_test::printing;
using media_test::runsOf;
using media_test::writeTool;
using testing_support::TempDir;
using DeviceList = std::vector<Device>;
using util::Platform;

// The fixed entries carry an empty index because no listing numbers them. As both the picture and
// the tone use the identifier "test", it is the list that tells them apart.
const Device kTestPicture{"test", "Test picture (no camera needed)", ""};
const Device kTestTone{"test", "Test tone", ""};
// An empty identifier is a real choice here, meaning no sound, and not a missing value.
const Device kNoSound{"", "No sound", ""};

// How FFmpeg prints the listing on a Mac: every line carries the tag of the
// input device, and the run ends with an error about the empty input.
const std::string kTag = "[AVFoundation indev @ 0x7fb1c4a04a40] ";
// Built from kTag, so it must stay below it: globals of one source file are initialised in the
// order they are written. The screen at index 1 is not offered as a camera, which leaves a gap
// between the indexes 0 and 2 that later tests rely on.
const std::string kListing = kTag + "AVFoundation video devices:\n" + kTag + "[0] FaceTime HD Camera\n" +
                             kTag + "[1] Capture screen 0\n" + kTag + "[2] OBS Virtual Camera\n" + kTag +
                             "AVFoundation audio devices:\n" + kTag + "[0] MacBook Pro Microphone\n" +
                             "Error opening input file .\n";

// A header line decides which list the following device lines join, so a device before any header
// is lost and the sections may come in either order. Screens are dropped by the exact spelling
// "Capture screen" and only among the video devices: "capture screen" stays, and so does a
// microphone of that name. The two long rows sit on either side of 64 KiB (65,536 bytes): 60,000
// characters still make a device, while 70,000 end the reading, so "After" is never reached but
// "Before" is kept.
TEST(ParseAVFoundation, Table) {
  struct Case {
    const char* what;
    std::string text;
    // Each expected entry is identifier, name, index. The index is kept as the text between the
    // brackets, so "[01]" gives "01" and not "1".
    DeviceList video;
    DeviceList audio;
  } cases[] = {
      {"typical listing",
       kListing,
       {{"FaceTime HD Camera", "FaceTime HD Camera", "0"}, {"OBS Virtual Camera", "OBS Virtual Camera", "2"}},
       {{"MacBook Pro Microphone", "MacBook Pro Microphone", "0"}}},
      {"audio section first, carriage returns",
       kTag + "AVFoundation audio devices:\r\n" + kTag + "[0] Mic\r\n" + kTag +
           "AVFoundation video devices:\r\n" + kTag + "[0] Cam\r\n" + kTag + "[1] Cam 2",
       {{"Cam", "Cam", "0"}, {"Cam 2", "Cam 2", "1"}},
       {{"Mic", "Mic", "0"}}},
      {"device lines before any header",
       kTag + "[0] Early\n" + kTag + "AVFoundation video devices:\n" + kTag + "[3] Late\n",
       {{"Late", "Late", "3"}},
       {}},
      {"capture screen is a video entry only",
       kTag + "AVFoundation video devices:\n" + kTag + "[0] Capture screen 1\n" + kTag +
           "[1] capture screen\n" + kTag + "AVFoundation audio devices:\n" + kTag + "[0] Capture screen\n",
       {{"capture screen", "capture screen", "1"}},
       {{"Capture screen", "Capture screen", "0"}}},
      {"names with a colon or a leading digit are known by their index",
       kTag + "AVFoundation video devices:\n" + kTag + "[0] Cam: Front\n" + kTag + "[01] 4K Cam\n" +
           "AVFoundation audio devices:\n" + kTag + "[7]   USB:Mic  \t\n",
       {{"0", "Cam: Front", "0"}, {"01", "4K Cam", "01"}},
       {{"7", "USB:Mic", "7"}}},
      {"lines without the tag",
       // The index is taken for the tag; a bracketed number further on is
       // not a device line.
       "AVFoundation video devices:\n[0] No Tag\n" + kTag + "Camera [1] Inside\n" + kTag + "\t[2]\tTabbed\n",
       {{"Tabbed", "Tabbed", "2"}},
       {}},
      {"tag followed by no blank",
       "[x][4] Direct\n[AVFoundation indev] AVFoundation video devices:\n[y][4] Direct\n",
       {{"Direct", "Direct", "4"}},
       {}},
      {"invalid UTF-8 in a name",
       kTag + "AVFoundation video devices:\n" + kTag + "[0] Cam\xff\xfe era\n",
       {{"Cam\xff\xfe era", "Cam\xff\xfe era", "0"}},
       {}},
      {"a line over 64 KiB ends the reading",
       kTag + "AVFoundation video devices:\n" + kTag + "[0] Before\n" + kTag + "[1] " +
           std::string(70000, 'x') + "\n" + kTag + "[2] After\n",
       {{"Before", "Before", "0"}},
       {}},
      {"a long line within the limit",
       kTag + "AVFoundation video devices:\n" + kTag + "[0] " + std::string(60000, 'y') + "\n" + kTag +
           "[1] After\n",
       {{std::string(60000, 'y'), std::string(60000, 'y'), "0"}, {"After", "After", "1"}},
       {}},
      {"empty output", "", {}, {}},
  };
  for (const auto& c : cases) {
    const app::Devices d = media::parseAVFoundation(c.text);
    EXPECT_EQ(d.Video, c.video) << c.what;
    EXPECT_EQ(d.Audio, c.audio) << c.what;
  }
}

// The name serves as identifier unless it is empty, contains a colon or starts with an ASCII
// digit; then the index text stands in. FFmpeg's input is written "camera:microphone", so a colon
// inside a name would split it in the wrong place, and a leading digit can be read as an index.
// "Cam:1" at index 2 therefore becomes "2", while "Camera 9" keeps its name. The word "none"
// passes through unchanged here and is dropped later by listDevices.
TEST(AvfID, Table) {
  struct Case {
    const char* index;
    const char* name;
    const char* id;
  } cases[] = {
      {"0", "FaceTime HD Camera", "FaceTime HD Camera"},
      {"1", "", "1"},
      {"2", "Cam:1", "2"},
      {"3", "9 Camera", "3"},
      {"4", "Camera 9", "Camera 9"},
      {"5", "\xef\xbc\x99 Cam", "\xef\xbc\x99 Cam"},  // a full-width digit is no ASCII digit
      {"6", "none", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(media::avfID(c.index, c.name), c.id) << c.index;
}

// A stored choice equal to a listed index is replaced by that device's identifier, camera and
// microphone each on their own; anything else comes back as it was. With "1" and "0" stored, the
// lists below give "Desk Cam" and "Mic". The same pair on Windows or Linux stays untouched,
// although the lists would match it.
TEST(MigrateAVF, Table) {
  // Two entries are here for their edge cases. "Cam:2" is known by its index, so migrating "2"
  // gives "2" again, and "Front" has the index "01", which a stored "1" must not reach because
  // "Desk Cam" owns that one.
  const DeviceList video = {{"FaceTime HD Camera", "FaceTime HD Camera", "0"},
                            {"Desk Cam", "Desk Cam", "1"},
                            {"2", "Cam:2", "2"},
                            {"Front", "Front", "01"},
                            kTestPicture};
  // The test tone has an empty index and comes before the silent entry. A stored empty microphone
  // must therefore not be matched by index, or the choice of no sound would turn into the test
  // tone; the third row holds this.
  const DeviceList audio = {{"Mic", "Mic", "0"}, kTestTone, kNoSound};
  struct Case {
    util::Platform platform;
    const char* cam;
    const char* mic;
    const char* wantCam;
    const char* wantMic;
  } cases[] = {
      {Platform::Darwin, "1", "0", "Desk Cam", "Mic"},
      {Platform::Darwin, "7", "3", "7", "3"},
      {Platform::Darwin, "test", "", "test", ""},
      {Platform::Darwin, "Desk Cam", "test", "Desk Cam", "test"},
      {Platform::Darwin, "01", "00", "Front", "00"},  // the index text must match exactly
      {Platform::Darwin, "2", "0", "2", "Mic"},
      {Platform::Darwin, "-1", " 0", "-1", " 0"},
      {Platform::Windows, "1", "0", "1", "0"},
      {Platform::Linux, "1", "0", "1", "0"},
  };
  for (const auto& c : cases) {
    // The stored texts are compared as they stand and not read as numbers: "00" does not find the
    // index "0", nor does " 0" with its leading blank.
    const auto [cam, mic] = media::migrateAVF(c.platform, video, audio, c.cam, c.mic);
    EXPECT_EQ(cam, c.wantCam) << util::toText(c.platform) << " " << c.cam;
    EXPECT_EQ(mic, c.wantMic) << util::toText(c.platform) << " " << c.mic;
  }
}

// An empty path stands for having no FFmpeg. The lists are then not empty but hold the fixed
// entries, in the order in which the other tests expect them at the end.
TEST(ListDevices, NoFFmpegGivesTheFixedEntries) {
  for (Platform platform : {Platform::Darwin, Platform::Linux}) {
    const app::Devices d = media::listDevices("", platform);
    EXPECT_EQ(d.Video, DeviceList{kTestPicture}) << util::toText(platform);
    EXPECT_EQ(d.Audio, (DeviceList{kTestTone, kNoSound})) << util::toText(platform);
  }
}

// AVFoundation exists only in FFmpeg builds for Apple systems, so a Debian build rejects the
// request and the error text must yield no device. Where no program has this path the result is
// the same, as the "missing" row further down shows.
TEST(ListDevices, DebianFFmpegHasNoAvfoundation) {
  const app::Devices d = media::listDevices("/usr/bin/ffmpeg", Platform::Darwin);
  EXPECT_EQ(d.Video, DeviceList{kTestPicture});
  EXPECT_EQ(d.Audio, (DeviceList{kTestTone, kNoSound}));
}

TEST(ListDevices, ListedDevicesThenFixedEntries) {
  TempDir tmp;
  // The listing goes to standard error and the run fails, as on a Mac.
  const std::string tool = writeTool(tmp, "ffmpeg", printing(kListing) + " >&2\nexit 1");
  const app::Devices d = media::listDevices(tool, Platform::Darwin);
  // Exactly one run is expected, with each argument in angle brackets. The last one, "<>", is the
  // empty input name: FFmpeg needs some input after -i even when it is only asked to list.
  EXPECT_EQ(runsOf(tool),
            std::vector<std::string>{"<-hide_banner><-f><avfoundation><-list_devices><true><-i><>"});
  // The second camera keeps index 2 although it is now second in the list, since the index is
  // FFmpeg's number and not a position. Migration depends on that.
  EXPECT_EQ(d.Video, (DeviceList{{"FaceTime HD Camera", "FaceTime HD Camera", "0"},
                                 {"OBS Virtual Camera", "OBS Virtual Camera", "2"},
                                 kTestPicture}));
  EXPECT_EQ(d.Audio,
            (DeviceList{{"MacBook Pro Microphone", "MacBook Pro Microphone", "0"}, kTestTone, kNoSound}));
}

// Three ways to get no listing: no program at all, one that succeeds but prints nothing, and one
// that holds a good listing but lacks the execute bit. Each must end like the empty path, with the
// fixed entries and no error passed on to the caller.
TEST(ListDevices, FailuresLeaveTheFixedEntries) {
  TempDir tmp;
  struct Case {
    const char* what;
    std::string path;
  } cases[] = {
      {"missing", tmp.file("missing")},
      {"silent", writeTool(tmp, "silent", "exit 0")},
      {"not executable", writeTool(tmp, "noexec", printing(kListing), 0644)},
  };
  for (const auto& c : cases) {
    for (Platform platform : {Platform::Darwin, Platform::Linux}) {
      const app::Devices d = media::listDevices(c.path, platform);
      EXPECT_EQ(d.Video, DeviceList{kTestPicture}) << c.what << " " << util::toText(platform);
      EXPECT_EQ(d.Audio, (DeviceList{kTestTone, kNoSound})) << c.what << " " << util::toText(platform);
    }
  }
}

TEST(ListDevices, DeviceNamedNoneIsDropped) {
  // "none" is the capture input's word for no device.
  TempDir tmp;
  // The device "none" leads both sections. Dropping it must not renumber what follows, so "Cam"
  // keeps index 1, and the audio list falls back to its fixed entries alone.
  const std::string listing = kTag + "AVFoundation video devices:\n" + kTag + "[0] none\n" + kTag +
                              "[1] Cam\n" + kTag + "AVFoundation audio devices:\n" + kTag + "[0] none\n";
  const app::Devices d = media::listDevices(writeTool(tmp, "ffmpeg", printing(listing)), Platform::Darwin);
  EXPECT_EQ(d.Video, (DeviceList{{"Cam", "Cam", "1"}, kTestPicture}));
  EXPECT_EQ(d.Audio, (DeviceList{kTestTone, kNoSound}));
}

// Starts from a state with old lists, cached modes and choices stored as indexes, then checks that
// one rescan renews all of them together.
TEST(Rescan, ReplacesListsEmptiesCacheAndMigrates) {
  TempDir tmp;
  auto a = std::make_shared<app::App>();
  a->platform = Platform::Darwin;
  // The listing goes to standard output this time and is still found, so on a Mac both output
  // streams are read. On Linux only standard output counts.
  a->ffmpeg = writeTool(tmp, "ffmpeg", printing(kListing));
  // Listing with an empty path gives a single video entry, which makes the old list easy to tell
  // from the new one.
  const auto before = std::make_shared<const app::Devices>(media::listDevices("", Platform::Darwin));
  {
    // The mutex guards the lists, the mode cache and the configuration. The enclosing block ends
    // before Rescan is called, so the call is made without the lock, and the test takes it again
    // to read the results.
    util::MutexLock l(a->mu);
    a->devices = before;
    a->modes.emplace();
    (*a->modes)["FaceTime HD Camera|720"] = {"-video_size", "1280x720"};
    // "2" is the printed index of the virtual camera. In the finished list that camera stands at
    // position 1, so a lookup by position would pick the test picture instead.
    a->cfg.Cam = "2";
    a->cfg.Mic = "0";
  }
  media::Rescan(*a);
  util::MutexLock l(a->mu);
  // Compares the pointers and not the contents: a rescan must publish a new object, because others
  // may still be reading the old one.
  ASSERT_NE(a->devices, before);
  EXPECT_EQ(before->Video.size(), 1u);  // a list once handed out never changes
  // Two cameras and the test picture, the screen having been dropped. The audio list also has
  // three: one microphone, the test tone and no sound.
  EXPECT_EQ(a->devices->Video.size(), 3u);
  EXPECT_EQ(a->devices->Audio.size(), 3u);
  // The cache key starts with a camera's name, so its modes may no longer fit after a rescan. The
  // whole cache is emptied, not just the entries of cameras that have gone.
  EXPECT_FALSE(a->modes.has_value());
  EXPECT_EQ(a->cfg.Cam, "OBS Virtual Camera");
  EXPECT_EQ(a->cfg.Mic, "MacBook Pro Microphone");
}

// The v4l2 and ALSA listings as FFmpeg prints them ("-sources"), with the
// media types that FFmpeg 5 adds; every node answers for itself through
// the capture check.
const std::string kV4L2Header = "Auto-detected sources for video4linux2,v4l2:\n";
const std::string kAlsaHeader = "Auto-detected sources for alsa:\n";
using Answers = std::map<std::string, std::optional<bool>>;

// A capture check that answers from a table; nodes not in it cannot be asked.
std::function<std::optional<bool>(const std::string&)> capture(Answers answers) {
  // The table is copied into the returned function, which may therefore outlive the argument.
  // There are three answers: yes, no, and none at all for a node missing from the table.
  return [answers](const std::string& path) -> std::optional<bool> {
    auto it = answers.find(path);
    return it == answers.end() ? std::nullopt : it->second;
  };
}

// A source line starts with two blanks or with "* ", then a name without blanks, then a bracketed
// description. One blank, a "+" mark or a name of two words disqualifies it. The description may
// itself hold brackets and parentheses: "[Cam [2]: (x)] (video, audio)" gives "Cam [2]: (x)", with
// the media types cut off.
TEST(ParseSources, Table) {
  using media::ListedSource;
  struct Case {
    const char* what;
    std::string text;
    std::vector<ListedSource> want;
  } cases[] = {
      {"FFmpeg 5 with media types",
       kAlsaHeader + "  null [Discard all samples (playback) or generate zero samples (capture)] (none)\n" +
           "* default [Default ALSA Output (currently PipeWire Media Server)] (none)\n",
       {{"null", "Discard all samples (playback) or generate zero samples (capture)"},
        {"default", "Default ALSA Output (currently PipeWire Media Server)"}}},
      {"FFmpeg 4 without them, carriage returns",
       kV4L2Header + "  /dev/video0 [HD Pro Webcam C920]\r\n* /dev/video2 [Cam [2]: (x)] (video, audio)\r\n",
       {{"/dev/video0", "HD Pro Webcam C920"}, {"/dev/video2", "Cam [2]: (x)"}}},
      {"empty description", "  /dev/video4 [] (none)\n", {{"/dev/video4", ""}}},
      {"other lines",
       "Cannot list sources: Input/output error\n[alsa @ 0x1] cannot open\n /dev/video0 [one blank]\n"
       "  two words [x]\n+ /dev/video1 [mark]\n",
       {}},
      {"a line over 64 KiB ends the reading",
       kV4L2Header + "  /dev/video0 [A]\n  /dev/video1 [" + std::string(70000, 'x') +
           "]\n  /dev/video2 [C]\n",
       {{"/dev/video0", "A"}}},
      {"no device", kV4L2Header, {}},
      {"nothing", "", {}},
  };
  for (const auto& c : cases) {
    const auto got = media::parseSources(c.text);
    // Stops the test on a wrong count, since the loop below indexes both vectors by the size of
    // the first.
    ASSERT_EQ(got.size(), c.want.size()) << c.what;
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(got[i].name, c.want[i].name) << c.what << " #" << i;
      EXPECT_EQ(got[i].description, c.want[i].description) << c.what << " #" << i;
    }
  }
}

// Only /dev/video nodes are kept, even if a radio or vbi node answers yes, and of these only a
// clear no removes one; a node that gives no answer stays. Sorting is by number, so 2 comes before
// 10. The number 9223372036854775807, the largest signed 64-bit value, still counts as one, while
// 99999999999999999999 does not fit and is placed with the unnumbered nodes.
TEST(V4L2Cameras, Table) {
  struct Case {
    const char* what;
    std::string listing;
    Answers answers;
    DeviceList want;
  } cases[] = {
      {"a laptop camera beside its metadata node, listed in directory order",
       kV4L2Header + "  /dev/video1 [Integrated Camera: Integrated C] (none)\n" +
           "  /dev/video0 [Integrated Camera: Integrated C] (none)\n",
       {{"/dev/video0", true}, {"/dev/video1", false}},
       {{"/dev/video0", "Integrated Camera: Integrated C", ""}}},
      {"a USB webcam beside the laptop camera, ordered by number",
       kV4L2Header +
           "  /dev/video3 [HD Pro Webcam C920] (none)\n  /dev/video10 [Integrated_Webcam_HD] (none)\n" +
           "  /dev/video2 [HD Pro Webcam C920] (none)\n  /dev/video1 [Integrated_Webcam_HD] (none)\n" +
           "  /dev/video0 [Integrated_Webcam_HD] (none)\n",
       {{"/dev/video0", true},
        {"/dev/video1", false},
        {"/dev/video2", true},
        {"/dev/video3", false},
        {"/dev/video10", false}},
       {{"/dev/video0", "Integrated_Webcam_HD", ""}, {"/dev/video2", "HD Pro Webcam C920", ""}}},
      {"a capture card with radio and vbi nodes, and a codec that only converts",
       kV4L2Header +
           "  /dev/vbi0 [Hauppauge WinTV-HVR] (none)\n  /dev/radio0 [Hauppauge WinTV-HVR] (none)\n" +
           "  /dev/video0 [Cam Link 4K: Cam Link 4K] (none)\n  /dev/video11 [bcm2835-codec-decode] (none)\n" +
           "  /dev/v4l-subdev0 [imx219] (none)\n",
       {{"/dev/video0", true}, {"/dev/video11", false}, {"/dev/vbi0", true}, {"/dev/radio0", true}},
       {{"/dev/video0", "Cam Link 4K: Cam Link 4K", ""}}},
      {"two alike cameras are told apart; a node that cannot be asked stays",
       kV4L2Header + "  /dev/video2 [USB Camera] (none)\n  /dev/video0 [USB Camera] (none)\n" +
           "  /dev/video4 [] (none)\n",
       {},
       {{"/dev/video0", "USB Camera (/dev/video0)", ""},
        {"/dev/video2", "USB Camera (/dev/video2)", ""},
        {"/dev/video4", "/dev/video4", ""}}},
      {"unnumbered nodes come after every numbered one, the largest number too",
       kV4L2Header + "  /dev/video-cam [Symlinked] (none)\n  /dev/video9223372036854775807 [Last] (none)\n" +
           "  /dev/video99999999999999999999 [Too large] (none)\n  /dev/video1 [First] (none)\n",
       {},
       {{"/dev/video1", "First", ""},
        {"/dev/video9223372036854775807", "Last", ""},
        {"/dev/video-cam", "Symlinked", ""},
        {"/dev/video99999999999999999999", "Too large", ""}}},
      {"no camera", kV4L2Header, {}, {}},
  };
  for (const auto& c : cases) {
    // Nodes are dropped before alike names are told apart. In the webcam row /dev/video2 and
    // /dev/video3 share a name, but the second cannot capture, so the first keeps its plain name
    // without a path.
    EXPECT_EQ(media::v4l2Cameras(media::parseSources(c.listing), capture(c.answers)), c.want) << c.what;
  }
}

// A laptop on a desktop with PipeWire, a USB webcam with a microphone and an
// HDMI output that records nothing, in alsa-lib's order.
const std::string kAlsaListing =
    kAlsaHeader + "  null [Discard all samples (playback) or generate zero samples (capture)] (none)\n" +
    "  pipewire [PipeWire Sound Server] (none)\n" +
    "* default [Default ALSA Output (currently PipeWire Media Server)] (none)\n" +
    "  lavrate [Rate Converter Plugin Using Libav/FFmpeg Library] (none)\n" +
    "  sysdefault:CARD=PCH [Default Audio Device] (none)\n" +
    "  front:CARD=PCH,DEV=0 [Front output / input] (none)\n" +
    "  dsnoop:CARD=PCH,DEV=0 [Direct sample snooping device] (none)\n" +
    "  hw:CARD=PCH,DEV=0 [Direct hardware device without any conversions] (none)\n" +
    "  plughw:CARD=PCH,DEV=0 [Hardware device with all software conversions] (none)\n" +
    "  usbstream:CARD=PCH [USB Stream Output] (none)\n" +
    "  usbstream:CARD=HDMI [USB Stream Output] (none)\n" +
    "  sysdefault:CARD=C920 [Default Audio Device] (none)\n" +
    "  hw:CARD=C920,DEV=0 [Direct hardware device without any conversions] (none)\n" +
    "  plughw:CARD=C920,DEV=0 [Hardware device with all software conversions] (none)\n" +
    "  usbstream:CARD=C920 [USB Stream Output] (none)\n";

// Laid out like the kernel's /proc/asound/cards: two lines per card, the identifier padded with
// blanks inside the brackets. The padding must go, since the ALSA names carry the bare "PCH", and
// the second line of a card must not be taken for another card.
const std::string kAlsaCards =
    " 0 [PCH            ]: HDA-Intel - HDA Intel PCH\n"
    "                      HDA Intel PCH at 0xf1230000 irq 146\n"
    " 1 [HDMI           ]: HDA-Intel - HDA Intel HDMI\n"
    "                      HDA Intel HDMI at 0xf1234000 irq 147\n"
    " 2 [C920           ]: USB-Audio - HD Pro Webcam C920\n"
    "                      HD Pro Webcam C920 at usb-0000:00:14.0-2, high speed\n";

// The name begins after the first dash that has blanks around it. The hyphen in "USB-Audio" does
// not count, and a later dash belongs to the name, as in "Blue Yeti - Stereo Microphone". Blanks
// at the end are trimmed.
TEST(ParseAlsaCards, Table) {
  using Cards = std::map<std::string, std::string>;
  struct Case {
    const char* what;
    std::string text;
    Cards want;
  } cases[] = {
      {"three cards",
       kAlsaCards,
       {{"PCH", "HDA Intel PCH"}, {"HDMI", "HDA Intel HDMI"}, {"C920", "HD Pro Webcam C920"}}},
      {"an identifier of the full 15 characters, a name with a dash",
       "10 [ABCDEFGHIJKLMNO]: USB-Audio - Blue Yeti - Stereo Microphone  \n",
       {{"ABCDEFGHIJKLMNO", "Blue Yeti - Stereo Microphone"}}},
      {"no cards", "--- no soundcards ---\n", {}},
      {"nothing", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(media::parseAlsaCards(c.text), c.want) << c.what;
}

// Of the many ALSA names for one card, a single entry per card and device remains: plughw, which
// converts formats, or hw where no plughw is listed. The HDMI card has only a usbstream name and
// so gives no entry. DEV=2 adds "(device 2)" to the card's name, DEV=0 adds nothing, and names
// that still coincide get the identifier appended.
TEST(AlsaInputs, Table) {
  const auto cards = media::parseAlsaCards(kAlsaCards);
  struct Case {
    const char* what;
    std::string listing;
    // Maps a card's identifier to its readable name. It may be empty, in which case the identifier
    // itself is shown.
    std::map<std::string, std::string> cards;
    DeviceList want;
  } cases[] = {
      {"default first, then one entry per recording device of a card",
       kAlsaListing,
       cards,
       {{"default", "Default sound input (currently PipeWire Media Server)", ""},
        {"plughw:CARD=PCH,DEV=0", "HDA Intel PCH", ""},
        {"plughw:CARD=C920,DEV=0", "HD Pro Webcam C920", ""}}},
      {"without the card list the card's identifier names it",
       kAlsaListing,
       {},
       {{"default", "Default sound input (currently PipeWire Media Server)", ""},
        {"plughw:CARD=PCH,DEV=0", "PCH", ""},
        {"plughw:CARD=C920,DEV=0", "C920", ""}}},
      {"no sound server: no default; a hw name without its plughw; a second device of a card",
       kAlsaHeader +
           "  null [Discard all samples] (none)\n  hw:CARD=PCH,DEV=0 [Direct hardware device] (none)\n" +
           "  hw:CARD=PCH,DEV=2 [Direct hardware device] (none)\n" +
           "  plughw:CARD=PCH,DEV=2 [Hardware device with all software conversions] (none)\n",
       cards,
       {{"hw:CARD=PCH,DEV=0", "HDA Intel PCH", ""},
        {"plughw:CARD=PCH,DEV=2", "HDA Intel PCH (device 2)", ""}}},
      {"two alike microphones are told apart",
       kAlsaHeader +
           "  plughw:CARD=Microphone,DEV=0 [x] (none)\n  plughw:CARD=Microphone_1,DEV=0 [x] (none)\n",
       {{"Microphone", "USB Microphone"}, {"Microphone_1", "USB Microphone"}},
       {{"plughw:CARD=Microphone,DEV=0", "USB Microphone (plughw:CARD=Microphone,DEV=0)", ""},
        {"plughw:CARD=Microphone_1,DEV=0", "USB Microphone (plughw:CARD=Microphone_1,DEV=0)", ""}}},
      {"a container without sound cards",
       kAlsaHeader + "  null [Discard all samples (playback) or generate zero samples (capture)] (none)\n",
       {},
       {}},
      {"nothing", "", cards, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(media::alsaInputs(media::parseSources(c.listing), c.cards), c.want) << c.what;
  }
}

TEST(ListDevices, LinuxAsksV4L2AndAlsa) {
  TempDir tmp;
  // The listing goes to standard output and the run succeeds, as FFmpeg
  // does; what goes to standard error is not read.
  const std::string v4l2 = kV4L2Header + "  /dev/video1 [HD Pro Webcam C920] (none)\n" +
                           "  /dev/video0 [HD Pro Webcam C920] (none)\n";
  // The script chooses its answer by the arguments it is given, so swapped or misspelt requests
  // would show up as missing devices.
  const std::string tool = writeTool(tmp, "ffmpeg",
                                     "echo '[alsa @ 0x1] /dev/video9 [Noise] (none)' >&2\n"
                                     "case \"$*\" in\n"
                                     "*'-sources v4l2'*) " +
                                         printing(v4l2) +
                                         " ;;\n"
                                         "*'-sources alsa'*) " +
                                         printing(kAlsaListing) +
                                         " ;;\n"
                                         "esac");
  // Both probes are replaced, the capture check and the card list, so that the result does not
  // depend on the hardware of the machine running the test.
  const media::DeviceProbes probes{capture({{"/dev/video0", true}, {"/dev/video1", false}}),
                                   [] { return kAlsaCards; }};
  const app::Devices d = media::listDevices(tool, Platform::Linux, probes);
  // Two separate runs, cameras first and then sound.
  EXPECT_EQ(runsOf(tool),
            (std::vector<std::string>{"<-hide_banner><-sources><v4l2>", "<-hide_banner><-sources><alsa>"}));
  EXPECT_EQ(d.Video, (DeviceList{{"/dev/video0", "HD Pro Webcam C920", ""}, kTestPicture}));
  EXPECT_EQ(d.Audio, (DeviceList{{"default", "Default sound input (currently PipeWire Media Server)", ""},
                                 {"plughw:CARD=PCH,DEV=0", "HDA Intel PCH", ""},
                                 {"plughw:CARD=C920,DEV=0", "HD Pro Webcam C920", ""},
                                 kTestTone,
                                 kNoSound}));
}

// No answer must stay distinct from no: v4l2Cameras drops a node on false but keeps it when
// nothing is known. A path that does not exist and an ordinary file both belong to the second
// kind.
TEST(V4L2CanCapture, WhatCannotBeAskedGivesNoAnswer) {
  TempDir tmp;
  EXPECT_EQ(media::v4l2CanCapture(tmp.file("missing")), std::nullopt);
  EXPECT_EQ(media::v4l2CanCapture(tmp.write("plain", "x")), std::nullopt);  // not a video device
}

TEST(ListDevices, DebianFFmpegOnLinux) {
  // Whatever this machine has (none at all on a build machine): cameras are
  // video nodes, "null" is never offered, and the fixed entries end the
  // lists.
  const app::Devices d = media::listDevices("/usr/bin/ffmpeg", Platform::Linux);
  // Asserted and not just expected, because back() on an empty vector is undefined. The size check
  // on the audio list protects the step back by two entries in the same way.
  ASSERT_FALSE(d.Video.empty());
  EXPECT_EQ(d.Video.back(), kTestPicture);
  // Every entry but the last, which is the test picture. Writing i + 1 < size avoids subtracting
  // from an unsigned size.
  for (size_t i = 0; i + 1 < d.Video.size(); i++) EXPECT_TRUE(util::startsWith(d.Video[i].ID, "/dev/video"));
  ASSERT_GE(d.Audio.size(), 2u);
  EXPECT_EQ(DeviceList(d.Audio.end() - 2, d.Audio.end()), (DeviceList{kTestTone, kNoSound}));
  for (const Device& dev : d.Audio) EXPECT_NE(dev.ID, "null");
}

}  // namespace
