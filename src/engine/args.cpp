// The argument list of an FFmpeg stream run: inputs, the filter graph, the
// outputs and the preview output.

#include "engine/args.h"

#include <string>
#include <vector>

#include "media/quality.h"
#include "util/text.h"

namespace engine {
namespace {

constexpr const char* kLevelTail = "ametadata=mode=print:key=lavfi.astats.Overall.RMS_level,anullsink";

std::vector<std::string> captureOptions(const std::string& platform, bool plain,
                                        const std::vector<std::string>& capOpts) {
  if (plain) {
    if (platform == "darwin") return {"-framerate", "30"};
    return {};
  }
  if (!capOpts.empty()) return capOpts;
  return {"-framerate", "30", "-video_size", "1280x720"};
}

void append(std::vector<std::string>& out, const std::vector<std::string>& more) {
  out.insert(out.end(), more.begin(), more.end());
}

std::string filterGraph(long long v, long long h, long long h2, long long a, bool extra) {
  std::string graph;
  if (extra) {
    graph = util::format(
        "[%lld:v]scale=-2:%lld,fps=30,format=yuv420p,split=3[v][v2s][p0];[v2s]scale=-2:%lld[v2];"
        "[p0]fps=2,scale=320:-2[p];",
        v, h, h2);
    graph += util::format(
        "[%lld:a]aresample=48000,asplit=3[a][a2][am];[am]asetnsamples=n=4800,astats=metadata=1:reset=1,", a);
  } else {
    graph = util::format(
        "[%lld:v]scale=-2:%lld,fps=30,format=yuv420p,split=2[v][p0];[p0]fps=2,scale=320:-2[p];", v, h);
    graph += util::format(
        "[%lld:a]aresample=48000,asplit=2[a][am];[am]asetnsamples=n=4800,astats=metadata=1:reset=1,", a);
  }
  return graph + kLevelTail;
}

}  // namespace

std::vector<std::string> buildArgs(const std::string& platform, const std::string& mode, bool plain,
                                   const std::string& backupPath, const app::Config& cfg) {
  const media::quality main = media::qualities(cfg.Quality);
  const media::quality low = media::extraQualities(cfg.Quality);

  std::vector<std::string> out = {"-hide_banner", "-loglevel", "info", "-nostats", "-progress", "pipe:2"};
  const std::vector<std::string> capture = captureOptions(platform, plain, cfg.capOpts);

  const bool testCam = cfg.Cam == "test";
  const bool micDevice = cfg.Mic != "test" && !cfg.Mic.empty();

  // Input numbers: the counter of inputs, the picture V, the sound A and the
  // number of the device input that carries the microphone.
  long long inputs = 0;
  long long v = 0;
  long long a = 0;
  long long micInput = 0;

  if (testCam) {
    append(out, {"-re", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30"});
    v = inputs++;
  }

  if (platform == "darwin") {
    const std::string videoPart = testCam ? "none" : cfg.Cam;
    const std::string audioPart = micDevice ? cfg.Mic : "none";
    if (videoPart != "none" || audioPart != "none") {
      append(out, {"-f", "avfoundation", "-thread_queue_size", "1024"});
      if (!testCam) append(out, capture);
      append(out, {"-i", videoPart + ":" + audioPart});
      if (!testCam) v = inputs;
      if (micDevice) micInput = inputs;
      inputs++;
    }
  } else if (platform == "windows") {
    std::string device = testCam ? "" : "video=" + cfg.Cam;
    if (micDevice) {
      if (!device.empty()) device += ":";
      device += "audio=" + cfg.Mic;
    }
    if (!device.empty()) {
      append(out, {"-f", "dshow", "-rtbufsize", "256M", "-thread_queue_size", "1024"});
      if (!testCam) append(out, capture);
      append(out, {"-i", device});
      if (!testCam) v = inputs;
      if (micDevice) micInput = inputs;
      inputs++;
    }
  } else {
    if (!testCam) {
      append(out, {"-f", "v4l2", "-thread_queue_size", "1024"});
      append(out, capture);
      append(out, {"-i", cfg.Cam});
      v = inputs++;
    }
    if (micDevice) {
      append(out, {"-f", "alsa", "-thread_queue_size", "1024", "-i", cfg.Mic});
      micInput = inputs++;
    }
  }

  if (cfg.Mic == "test") {
    append(out, {"-re", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000"});
    a = inputs++;
  } else if (cfg.Mic.empty()) {
    append(out, {"-f", "lavfi", "-i", "anullsrc=channel_layout=stereo:sample_rate=48000"});
    a = inputs++;
  } else {
    a = micInput;
  }

  const bool live = mode == "live";
  const bool extra = live && cfg.Extra;

  append(out, {"-filter_complex", filterGraph(v, main.height, low.height, a, extra), "-map", "[v]", "-map",
               "[a]"});

  if (live) {
    append(out, captureOutputs(main.kbps, low.kbps, extra, backupPath));
  } else {
    append(out, {"-f", "null", "-"});
  }

  append(out, {"-map", "[p]", "-c:v", "mjpeg", "-q:v", "7", "-f", "mpjpeg", "pipe:1"});
  return out;
}

}  // namespace engine
