// The argument list of an FFmpeg stream run: inputs, the filter graph, the
// outputs and the preview output.

#include "engine/args.h"

#include <string>
#include <vector>

#include "media/quality.h"
#include "util/platform.h"
#include "util/text.h"

namespace engine {
namespace {

// The sound level of the sound that is sent, ten times a second, as lines
// on standard error. It is measured on the way to the encoders, not on a
// branch of its own: FFmpeg 7 aborts when asked to quit while a graph holds
// a branch that ends in a sink (anullsink). The last, shorter piece is not
// padded with silence, which would show a lower level as FFmpeg 7 quits.
constexpr const char* kLevel =
    "asetnsamples=n=4800:p=0,astats=metadata=1:reset=1,ametadata=mode=print:key=lavfi.astats.Overall.RMS_"
    "level";

// The camera's capture options: `plainSet` (the capture profile's own) with
// `plain`, else the probed ones, else the default set.
std::vector<std::string> captureOptions(bool plain, std::vector<std::string> plainSet,
                                        const std::vector<std::string>& capOpts) {
  if (plain) return plainSet;
  if (!capOpts.empty()) return capOpts;
  return {"-framerate", "30", "-video_size", "1280x720"};
}

void append(std::vector<std::string>& out, const std::vector<std::string>& more) {
  out.insert(out.end(), more.begin(), more.end());
}

// The input numbers of a capture FFmpeg: the counter of inputs, the input of
// the picture and the device input that carries the microphone.
struct InputNumbers {
  long long count = 0;
  long long video = 0;
  long long mic = 0;
};

// The device inputs of the platform's capture profile, appended to `out`:
// the camera unless it is the test picture, with its capture options, and
// the microphone unless it is the test tone or none.
void deviceInputs(util::Platform platform, bool plain, const app::Config& cfg, std::vector<std::string>& out,
                  InputNumbers& n) {
  const bool testCam = cfg.Cam == "test";
  const bool micDevice = cfg.Mic != "test" && !cfg.Mic.empty();
  switch (platform) {
    case util::Platform::Darwin: {
      // One avfoundation input for both, "camera:microphone".
      const std::string videoPart = testCam ? "none" : cfg.Cam;
      const std::string audioPart = micDevice ? cfg.Mic : "none";
      if (videoPart != "none" || audioPart != "none") {
        append(out, {"-f", "avfoundation", "-thread_queue_size", "1024"});
        if (!testCam) append(out, captureOptions(plain, {"-framerate", "30"}, cfg.capOpts));
        append(out, {"-i", videoPart + ":" + audioPart});
        if (!testCam) n.video = n.count;
        if (micDevice) n.mic = n.count;
        n.count++;
      }
      break;
    }
    case util::Platform::Windows: {
      // One dshow input for both, "video=camera:audio=microphone".
      std::string device = testCam ? "" : "video=" + cfg.Cam;
      if (micDevice) {
        if (!device.empty()) device += ":";
        device += "audio=" + cfg.Mic;
      }
      if (!device.empty()) {
        append(out, {"-f", "dshow", "-rtbufsize", "256M", "-thread_queue_size", "1024"});
        if (!testCam) append(out, captureOptions(plain, {}, cfg.capOpts));
        append(out, {"-i", device});
        if (!testCam) n.video = n.count;
        if (micDevice) n.mic = n.count;
        n.count++;
      }
      break;
    }
    case util::Platform::Linux:
      // A v4l2 input for the camera and an alsa input for the microphone.
      if (!testCam) {
        append(out, {"-f", "v4l2", "-thread_queue_size", "1024"});
        append(out, captureOptions(plain, {}, cfg.capOpts));
        append(out, {"-i", cfg.Cam});
        n.video = n.count++;
      }
      if (micDevice) {
        append(out, {"-f", "alsa", "-thread_queue_size", "1024", "-i", cfg.Mic});
        n.mic = n.count++;
      }
      break;
  }
}

std::string filterGraph(long long v, long long h, long long h2, long long a, bool extra) {
  if (extra) {
    return util::format(
        "[%lld:v]scale=-2:%lld,fps=30,format=yuv420p,split=3[v][v2s][p0];[v2s]scale=-2:%lld[v2];"
        "[p0]fps=2,scale=320:-2[p];[%lld:a]aresample=48000,%s,asplit=2[a][a2]",
        v, h, h2, a, kLevel);
  }
  return util::format(
      "[%lld:v]scale=-2:%lld,fps=30,format=yuv420p,split=2[v][p0];[p0]fps=2,scale=320:-2[p];"
      "[%lld:a]aresample=48000,%s[a]",
      v, h, a, kLevel);
}

}  // namespace

std::vector<std::string> buildArgs(util::Platform platform, app::Mode mode, bool plain,
                                   const std::string& backupPath, const app::Config& cfg) {
  const media::quality main = media::qualities(cfg.Quality);
  const media::quality low = media::extraQualities(cfg.Quality);

  std::vector<std::string> out = {"-hide_banner", "-loglevel", "info", "-nostats", "-progress", "pipe:2"};

  InputNumbers n;
  if (cfg.Cam == "test") {
    append(out, {"-re", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30"});
    n.video = n.count++;
  }
  deviceInputs(platform, plain, cfg, out, n);

  // The input of the sound.
  long long a = 0;
  if (cfg.Mic == "test") {
    append(out, {"-re", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000"});
    a = n.count++;
  } else if (cfg.Mic.empty()) {
    append(out, {"-f", "lavfi", "-i", "anullsrc=channel_layout=stereo:sample_rate=48000"});
    a = n.count++;
  } else {
    a = n.mic;
  }

  const bool live = mode == app::Mode::Live;
  // The lower rendition serves the extra connection and the main one's step
  // down alike.
  const bool extra = live && (cfg.Extra || cfg.stepDown);

  append(out, {"-filter_complex", filterGraph(n.video, main.height, low.height, a, extra), "-map", "[v]",
               "-map", "[a]"});

  if (live) {
    append(out, captureOutputs(main.kbps, low.kbps, extra, backupPath));
  } else {
    append(out, {"-f", "null", "-"});
  }

  append(out, {"-map", "[p]", "-c:v", "mjpeg", "-q:v", "7", "-f", "mpjpeg", "pipe:1"});
  return out;
}

}  // namespace engine
