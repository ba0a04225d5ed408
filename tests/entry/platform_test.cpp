// The encoder binary on each platform, with a stand-in FFmpeg that lists a
// camera and a microphone the way FFmpeg does there: the devices it offers,
// the capture inputs and probed mode of a preview, the backup folder, and
// the stored choices it migrates. Linux is the built-in platform here; the
// macOS paths are reached through BRENVOLA_PLATFORM.

#include "util/platform.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "media/device_list.h"
#include "support/encoder_process.h"
#include "support/fake_tool.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/fs.h"
#include "util/http_client.h"
#include "util/text.h"
#include "util/url.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using media_test::printing;
using testing_support::EncoderProcess;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::waitForFile;

// A video node that this machine does not have, so that no real device
// answers for it.
std::string absentVideoNode() {
  for (int n = 40;; n++) {
    const std::string path = "/dev/video" + std::to_string(n);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return path;
  }
}

// The name that the encoder gives a sound card: the card's own where this
// machine has a card of that identifier, else the identifier.
std::string cardName(const std::string& id) {
  const auto cards = media::parseAlsaCards(media::alsaCards());
  const auto it = cards.find(id);
  return it != cards.end() ? it->second : id;
}

// One platform: how its FFmpeg answers, and what the encoder makes of it.
struct Platform {
  const char* name;
  std::optional<std::string> variable;  // BRENVOLA_PLATFORM, unset for the built-in one
  // Script lines (case branches) answering the listing and the probe.
  std::string answers;
  std::string cam, camName, mic, micName;
  std::string storedCam, wantCam;  // a stored choice and what start-up makes of it
  std::string captureArgs;         // the capture inputs of the preview, as logged
  std::string modeLog;             // the end of the camera's log line
  std::string videos;              // the videos folder under the home folder
};

class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(util::makeDirs(home_ + "/.config", 0700));
    // The user's folders say where videos go; only Linux reads this.
    dir_.write("home/.config/user-dirs.dirs", "XDG_VIDEOS_DIR=\"$HOME/Filme\"\n");
  }

  // The stand-in FFmpeg: a stream run logs its arguments to `calls` and runs
  // until asked to quit; the protocol check finds no SRT; everything else is
  // answered by the platform's lines.
  std::string ffmpeg(const Platform& p) {
    const std::string calls = dir_.file("calls");
    std::string script = "#!/bin/sh\n";
    script += "case \" $* \" in\n";
    script += "*' -progress '*)\n";
    script += "  { for a in \"$@\"; do printf '<%s>' \"$a\"; done; echo; } > '" + calls + ".tmp'\n";
    script += "  mv '" + calls + ".tmp' '" + calls + "'\n";
    script += "  echo frame=1 >&2; echo progress=continue >&2\n";
    script += "  read cmd; exit 0 ;;\n";
    script +=
        "*' -protocols '*) printf 'Supported file protocols:\\nInput:\\n  rtmp\\nOutput:\\n  rtmp\\n' ;;\n";
    script += p.answers;
    script += "esac\n";
    return dir_.write("ffmpeg", script, 0755);
  }

  std::pair<long, std::string> call(const std::string& method, const std::string& path,
                                    const std::string& body = "") {
    const size_t k = address_.find("/?k=");
    util::HttpClient client(10s);
    util::HttpRequest req{method, address_.substr(0, k) + path, {{"X-Token", address_.substr(k + 4)}}, body};
    if (!body.empty()) req.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    auto res = client.send(req, 1 << 20);
    if (!res) return {-1, res.error().text};
    return {res->status, res->body};
  }

  void run(const Platform& p) {
    SCOPED_TRACE(p.name);
    ScopedEnv platform(util::kPlatformVariable, p.variable);
    ScopedEnv home("HOME", home_);
    ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
    const std::string settings = dir_.file(std::string("settings-") + p.name);
    ASSERT_FALSE(util::makeDirs(settings, 0700));
    dir_.write("settings-" + std::string(p.name) + "/config.json",
               "{\"cam\": \"" + p.storedCam + "\", \"mic\": \"test\"}", 0600);
    ::unlink(dir_.file("calls").c_str());

    EncoderProcess enc({"-no-browser", "-config-dir", settings, "-port", "0", "-ffmpeg", ffmpeg(p)});
    auto address = waitForFile(settings + "/running");
    ASSERT_TRUE(address.has_value()) << enc.console();
    address_ = *address;

    // What is offered.
    auto [status, body] = call("GET", "/api/state");
    ASSERT_EQ(status, 200) << body;
    const Json s = Json::parse(body, nullptr, false);
    ASSERT_TRUE(s.is_object()) << body;
    EXPECT_EQ(s.value("platform", ""), p.name);
    // The encoder sends SRT itself, whatever this FFmpeg can do.
    EXPECT_EQ(s.value("transport", ""), "SRT");
    EXPECT_EQ(s["devices"]["video"],
              Json::parse(R"J([{"id":")J" + p.cam + R"J(","name":")J" + p.camName +
                          R"J("},{"id":"test","name":"Test picture (no camera needed)"}])J"));
    const Json audio = s["devices"]["audio"];
    ASSERT_EQ(audio.size(), 3u) << audio.dump();
    EXPECT_EQ(audio[0].value("id", ""), p.mic);
    EXPECT_EQ(audio[0].value("name", ""), p.micName);
    EXPECT_EQ(audio[1], Json::parse(R"({"id":"test","name":"Test tone"})"));
    EXPECT_EQ(audio[2], Json::parse(R"({"id":"","name":"No sound"})"));
    EXPECT_EQ(s.value("cam", ""), p.wantCam);
    EXPECT_EQ(s.value("backup_dir", ""), home_ + "/" + p.videos + "/brenvola");

    // A preview with them.
    std::tie(status, body) =
        call("POST", "/api/start",
             "mode=preview&cam=" + util::queryEscape(p.cam) + "&mic=" + util::queryEscape(p.mic) +
                 "&quality=standard&backup=0&extra=0");
    ASSERT_EQ(status, 200) << body;
    auto args = waitForFile(dir_.file("calls"));
    ASSERT_TRUE(args.has_value()) << enc.console();
    EXPECT_TRUE(util::contains(*args, p.captureArgs)) << *args;
    EXPECT_TRUE(util::contains(*args, "<-filter_complex><[0:v]scale=-2:720,")) << *args;
    EXPECT_TRUE(enc.waitForConsole(p.modeLog)) << enc.console();

    std::tie(status, body) = call("POST", "/api/stop");
    EXPECT_EQ(status, 200) << body;
    enc.signal(SIGINT);
    EXPECT_EQ(enc.waitExit(), 0);
  }

  TempDir dir_;
  const std::string home_ = dir_.file("home");
  std::string address_;
};

TEST_F(PlatformTest, LinuxListsV4L2AndAlsaAndPreviewsWithTheProbedMode) {
  const std::string node = absentVideoNode();
  const std::string alsa =
      "Auto-detected sources for alsa:\n"
      "  null [Discard all samples (playback) or generate zero samples (capture)] (none)\n"
      "  sysdefault:CARD=C920 [Default Audio Device] (none)\n"
      "  hw:CARD=C920,DEV=0 [Direct hardware device without any conversions] (none)\n"
      "  plughw:CARD=C920,DEV=0 [Hardware device with all software conversions] (none)\n";
  const std::string formats =
      "[video4linux2,v4l2 @ 0x55d5c8a3e440] Raw       :     yuyv422 :           YUYV 4:2:2 : 640x480 "
      "1280x720\n"
      "[video4linux2,v4l2 @ 0x55d5c8a3e440] Compressed:       mjpeg :          Motion-JPEG : 640x480 "
      "1280x720 "
      "1920x1080\n" +
      node + ": Immediate exit requested\n";
  Platform p{
      "linux",
      std::nullopt,
      "*' -sources v4l2 '*) " +
          printing("Auto-detected sources for video4linux2,v4l2:\n  " + node +
                   " [HD Pro Webcam C920] (none)\n") +
          " ;;\n*' -sources alsa '*) " + printing(alsa) + " ;;\n*' -list_formats all '*) " +
          printing(formats) + " >&2; exit 1 ;;\n",
      node,
      "HD Pro Webcam C920",
      "plughw:CARD=C920,DEV=0",
      cardName("C920"),
      "0",
      "0",  // no migration on Linux
      "<-f><v4l2><-thread_queue_size><1024><-input_format><mjpeg><-video_size><1280x720><-framerate><30><-i>"
      "<" +
          node + "><-f><alsa><-thread_queue_size><1024><-i><plughw:CARD=C920,DEV=0><-filter_complex>",
      "camera \"" + node + "\": 5 formats, using 1280x720 at 30 fps mjpeg\n",
      "Filme",
  };
  run(p);
}

TEST_F(PlatformTest, DarwinThroughTheVariableListsAvfoundation) {
  const std::string tag = "[AVFoundation indev @ 0x7fb1c4a04a40] ";
  const std::string listing = tag + "AVFoundation video devices:\n" + tag + "[0] FaceTime HD Camera\n" + tag +
                              "[1] Capture screen 0\n" + tag + "AVFoundation audio devices:\n" + tag +
                              "[0] MacBook Pro Microphone\n: Input/output error\n";
  const std::string avf = "[avfoundation @ 0x7f9e5b704c80] ";
  const std::string modes = avf + "Selected video size (16x16) is not supported by the device.\n" + avf +
                            "Supported modes:\n" + avf + "  640x480@[1.000000 30.000030]fps\n" + avf +
                            "  1280x720@[1.000000 30.000030]fps\n";
  Platform p{
      "darwin",
      "darwin",
      "*' avfoundation -list_devices '*) " + printing(listing) +
          " >&2; exit 1 ;;\n*' -video_size 16x16 '*) " + printing(modes) + " >&2; exit 1 ;;\n",
      "FaceTime HD Camera",
      "FaceTime HD Camera",
      "MacBook Pro Microphone",
      "MacBook Pro Microphone",
      "0",
      "FaceTime HD Camera",  // the stored index becomes the camera's name
      "<-f><avfoundation><-thread_queue_size><1024><-video_size><1280x720><-framerate><30.000030><-i><"
      "FaceTime HD "
      "Camera:MacBook Pro Microphone><-filter_complex>",
      "camera \"FaceTime HD Camera\": 2 formats, using 1280x720 at 30.000030 fps \n",
      "Movies",
  };
  run(p);
}

}  // namespace
