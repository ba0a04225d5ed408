#include "media/devices.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "media/fake_tool.h"
#include "support/temp_dir.h"

namespace app {
// Printed by gtest on a failed comparison.
void PrintTo(const Device& d, std::ostream* os) {
  *os << "{" << d.ID << ", " << d.Name << ", " << d.index << "}";
}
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

const Device kTestPicture{"test", "Test picture (no camera needed)", ""};
const Device kTestTone{"test", "Test tone", ""};
const Device kNoSound{"", "No sound", ""};

// How FFmpeg prints the listing on a Mac: every line carries the tag of the
// input device, and the run ends with an error about the empty input.
const std::string kTag = "[AVFoundation indev @ 0x7fb1c4a04a40] ";
const std::string kListing = kTag + "AVFoundation video devices:\n" + kTag + "[0] FaceTime HD Camera\n" +
                             kTag + "[1] Capture screen 0\n" + kTag + "[2] OBS Virtual Camera\n" + kTag +
                             "AVFoundation audio devices:\n" + kTag + "[0] MacBook Pro Microphone\n" +
                             "Error opening input file .\n";

TEST(ParseAVFoundation, Table) {
  struct Case {
    const char* what;
    std::string text;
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

TEST(MigrateAVF, Table) {
  const DeviceList video = {{"FaceTime HD Camera", "FaceTime HD Camera", "0"},
                            {"Desk Cam", "Desk Cam", "1"},
                            {"2", "Cam:2", "2"},
                            {"Front", "Front", "01"},
                            kTestPicture};
  const DeviceList audio = {{"Mic", "Mic", "0"}, kTestTone, kNoSound};
  struct Case {
    const char* platform;
    const char* cam;
    const char* mic;
    const char* wantCam;
    const char* wantMic;
  } cases[] = {
      {"darwin", "1", "0", "Desk Cam", "Mic"}, {"darwin", "7", "3", "7", "3"},
      {"darwin", "test", "", "test", ""},      {"darwin", "Desk Cam", "test", "Desk Cam", "test"},
      {"darwin", "01", "00", "Front", "00"},  // the index text must match exactly
      {"darwin", "2", "0", "2", "Mic"},        {"darwin", "-1", " 0", "-1", " 0"},
      {"windows", "1", "0", "1", "0"},         {"linux", "1", "0", "1", "0"},
  };
  for (const auto& c : cases) {
    const auto [cam, mic] = media::migrateAVF(c.platform, video, audio, c.cam, c.mic);
    EXPECT_EQ(cam, c.wantCam) << c.platform << " " << c.cam;
    EXPECT_EQ(mic, c.wantMic) << c.platform << " " << c.mic;
  }
}

TEST(ListDevices, NoFFmpegGivesTheFixedEntries) {
  const app::Devices d = media::listDevices("");
  EXPECT_EQ(d.Video, DeviceList{kTestPicture});
  EXPECT_EQ(d.Audio, (DeviceList{kTestTone, kNoSound}));
}

TEST(ListDevices, DebianFFmpegHasNoAvfoundation) {
  const app::Devices d = media::listDevices("/usr/bin/ffmpeg");
  EXPECT_EQ(d.Video, DeviceList{kTestPicture});
  EXPECT_EQ(d.Audio, (DeviceList{kTestTone, kNoSound}));
}

TEST(ListDevices, ListedDevicesThenFixedEntries) {
  TempDir tmp;
  // The listing goes to standard error and the run fails, as on a Mac.
  const std::string tool = writeTool(tmp, "ffmpeg", printing(kListing) + " >&2\nexit 1");
  const app::Devices d = media::listDevices(tool);
  EXPECT_EQ(runsOf(tool),
            std::vector<std::string>{"<-hide_banner><-f><avfoundation><-list_devices><true><-i><>"});
  EXPECT_EQ(d.Video, (DeviceList{{"FaceTime HD Camera", "FaceTime HD Camera", "0"},
                                 {"OBS Virtual Camera", "OBS Virtual Camera", "2"},
                                 kTestPicture}));
  EXPECT_EQ(d.Audio,
            (DeviceList{{"MacBook Pro Microphone", "MacBook Pro Microphone", "0"}, kTestTone, kNoSound}));
}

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
    const app::Devices d = media::listDevices(c.path);
    EXPECT_EQ(d.Video, DeviceList{kTestPicture}) << c.what;
    EXPECT_EQ(d.Audio, (DeviceList{kTestTone, kNoSound})) << c.what;
  }
}

TEST(ListDevices, DeviceNamedNoneIsDropped) {
  // "none" is the capture input's word for no device.
  TempDir tmp;
  const std::string listing = kTag + "AVFoundation video devices:\n" + kTag + "[0] none\n" + kTag +
                              "[1] Cam\n" + kTag + "AVFoundation audio devices:\n" + kTag + "[0] none\n";
  const app::Devices d = media::listDevices(writeTool(tmp, "ffmpeg", printing(listing)));
  EXPECT_EQ(d.Video, (DeviceList{{"Cam", "Cam", "1"}, kTestPicture}));
  EXPECT_EQ(d.Audio, (DeviceList{kTestTone, kNoSound}));
}

TEST(Rescan, ReplacesListsEmptiesCacheAndMigrates) {
  TempDir tmp;
  auto a = std::make_shared<app::App>();
  a->ffmpeg = writeTool(tmp, "ffmpeg", printing(kListing));
  const auto before = std::make_shared<const app::Devices>(media::listDevices(""));
  {
    util::MutexLock l(a->mu);
    a->devices = before;
    a->modes.emplace();
    (*a->modes)["FaceTime HD Camera|720"] = {"-video_size", "1280x720"};
    a->cfg.Cam = "2";
    a->cfg.Mic = "0";
  }
  media::Rescan(*a);
  util::MutexLock l(a->mu);
  ASSERT_NE(a->devices, before);
  EXPECT_EQ(before->Video.size(), 1u);  // a list once handed out never changes
  EXPECT_EQ(a->devices->Video.size(), 3u);
  EXPECT_EQ(a->devices->Audio.size(), 3u);
  EXPECT_FALSE(a->modes.has_value());
  EXPECT_EQ(a->cfg.Cam, "OBS Virtual Camera");
  EXPECT_EQ(a->cfg.Mic, "MacBook Pro Microphone");
}

}  // namespace
