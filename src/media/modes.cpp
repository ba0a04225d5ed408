/*
 * Works out the FFmpeg input options that open a camera at a suitable size, rate and format. On a
 * cache miss cameraOptions has probeModes run FFmpeg and parse its text into camMode entries, lets
 * a chooser pick one for the target height, and has modeArgs write it as options. The platforms
 * differ through the function pointers of a ModeProfile; the steps around them are shared. The
 * cache in a.modes is guarded by a.mu, which is not held while FFmpeg runs.
 */
#include "media/modes.h"

#include <re2/re2.h>

#include <cstdlib>
#include <set>

#include "app/app.h"
#include "media/patterns.h"
#include "media/quality.h"
#include "util/process.h"
#include "util/regex.h"
#include "util/text.h"

namespace media {
namespace {

struct ModePatterns {
  re2::RE2 avf{R"((\d+)x(\d+)@\[([\d.]+)\s+([\d.]+)\]fps)", latin1()};
  re2::RE2 dshow{
      R"((vcodec|pixel_format)=(\S+)\s+min s=(\d+)x(\d+) fps=([\d.]+)\s+max s=(\d+)x(\d+) fps=([\d.]+))",
      latin1()};
  // "[video4linux2,v4l2 @ 0x5581] Raw       :     yuyv422 :           YUYV 4:2:2 : 640x480 1280x720"
  re2::RE2 v4l2Format{R"((?:^|\] )(Raw|Compressed)\s*:\s+(\S+) :(.*)$)", latin1()};
  // A discrete size ("1280x720") or a range ("{16-1920, 1}x{16-1080, 1}").
  re2::RE2 v4l2Size{R"(\{(\d+)-(\d+), (\d+)\}x\{(\d+)-(\d+), (\d+)\}|(\d+)x(\d+))", latin1()};
};

// The object is never freed, so the patterns stay usable while other statics are destroyed at
// exit.
const ModePatterns& patterns() {
  static const ModePatterns* p = new ModePatterns();
  return *p;
}

[[maybe_unused]] const ModePatterns& kCompiledAtStart = patterns();

// 0 stands for a text that cannot be read as a number; makeMode rejects a size of 0.
std::int64_t number(const std::string& digits) {
  long long v = 0;
  return util::parseInt64(digits, &v) ? v : 0;
}

// A mode from the size and rate texts; false when it is not usable.
bool makeMode(const std::string& w, const std::string& h, const std::string& rate, camMode* m) {
  // On false *m may be partly filled, so the parsers drop it.
  double fps = 0;
  if (!util::parseDouble(rate, &fps)) return false;
  m->W = number(w);
  m->H = number(h);
  m->FPS = fps;
  // The listing's own text goes back to FFmpeg after -framerate, so no digits are lost on the way
  // through a double.
  m->FPSText = rate;
  return m->W != 0 && m->H != 0 && m->FPS > 0;
}

// Takes in 23.976, 25, 29.97 and 30.00003; leaves out 15, 50 and 60.
bool near30(double fps) { return fps >= 23.9 && fps <= 31; }

// How FFmpeg is asked for a camera's modes through each capture input.
std::vector<std::string> avfProbeArgs(const std::string& cam) {
  // The avfoundation input names a camera's modes when the requested size is not among them, so a
  // size as odd as 16x16 is requested. ":none" leaves sound out, and one frame to the null output
  // keeps the run short should the size be accepted.
  return {"-hide_banner", "-f", "avfoundation", "-video_size", "16x16", "-i", cam + ":none",
          "-frames:v",    "1",  "-f",           "null",        "-"};
}
std::vector<std::string> dshowProbeArgs(const std::string& cam) {
  return {"-hide_banner", "-f", "dshow", "-list_options", "true", "-i", "video=" + cam};
}
std::vector<std::string> v4l2ProbeArgs(const std::string& cam) {
  return {"-hide_banner", "-f", "v4l2", "-list_formats", "all", "-i", cam};
}

// The format options that a mode puts before its size and rate.
std::vector<std::string> noFormatArgs(const camMode&) { return {}; }
std::vector<std::string> dshowFormatArgs(const camMode& mode) {
  if (!mode.Codec.empty()) return {"-vcodec", mode.Codec};
  if (!mode.PixFmt.empty()) return {"-pixel_format", mode.PixFmt};
  return {};
}
std::vector<std::string> v4l2FormatArgs(const camMode& mode) {
  const std::string& format = mode.Codec.empty() ? mode.PixFmt : mode.Codec;
  if (format.empty()) return {};
  return {"-input_format", format};
}

// What a platform's capture input knows of camera modes: how FFmpeg is asked
// for a camera's modes and how its answer is read, how a mode is chosen, and
// the format options that a mode puts before its size and rate.
struct ModeProfile {
  std::vector<std::string> (*probeArgs)(const std::string& cam);
  std::vector<camMode> (*parse)(std::string_view text);
  std::pair<camMode, bool> (*choose)(const std::vector<camMode>& modes, std::int64_t target);
  std::vector<std::string> (*formatArgs)(const camMode& mode);
};

const ModeProfile& profileOf(util::Platform platform) {
  static const ModeProfile avfoundation{avfProbeArgs, parseAVFModes, chooseMode, noFormatArgs};
  static const ModeProfile dshow{dshowProbeArgs, parseDshowModes, chooseMode, dshowFormatArgs};
  static const ModeProfile v4l2{v4l2ProbeArgs, parseV4L2Modes, chooseV4L2Mode, v4l2FormatArgs};
  switch (platform) {
    case util::Platform::Darwin: return avfoundation;
    case util::Platform::Windows: return dshow;
    case util::Platform::Linux: return v4l2;
  }
  std::abort();  // every platform is handled above
}

}  // namespace

std::vector<camMode> probeModes(const std::string& ffmpeg, util::Platform platform, const std::string& cam,
                                std::chrono::milliseconds limit) {
  if (ffmpeg.empty() || cam.empty() || cam == "test") return {};
  const ModeProfile& profile = profileOf(platform);
  util::RunOptions opts;
  opts.timeout = limit;
  // The exit status is not looked at: a listing run without an output file ends in an error even
  // when it has listed everything. A run that could not start gives an empty text and so no modes.
  const util::RunResult r = util::runCollect(ffmpeg, profile.probeArgs(cam), opts).valueOr({});
  return profile.parse(r.output);
}

std::vector<camMode> parseAVFModes(std::string_view text) {
  std::vector<camMode> out;
  std::set<std::string> seen;
  util::RePiece in = util::rePiece(text);
  std::string w, h, low, high;
  while (re2::RE2::FindAndConsume(&in, patterns().avf, &w, &h, &low, &high)) {
    camMode m;
    if (!makeMode(w, h, high, &m)) continue;
    if (!seen.insert(w + "x" + h + "@" + high).second) continue;
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<camMode> parseDshowModes(std::string_view text) {
  std::vector<camMode> out;
  std::set<std::string> seen;
  util::RePiece in = util::rePiece(text);
  std::string kind, format, minW, minH, low, w, h, high;
  while (re2::RE2::FindAndConsume(&in, patterns().dshow, &kind, &format, &minW, &minH, &low, &w, &h, &high)) {
    camMode m;
    if (!makeMode(w, h, high, &m)) continue;
    double lowest = 0;
    // A range that includes 30 is used at 30: 5 to 60 becomes 30, while 60 to 60 stays at 60 and 5
    // to 15 at 15.
    if (util::parseDouble(low, &lowest) && lowest <= 30 && m.FPS >= 30) {
      m.FPS = 30;
      m.FPSText = "30";
    }
    if (kind == "vcodec") {
      m.Codec = format;
    } else {
      m.PixFmt = format;
    }
    if (!seen.insert(kind + format + w + "x" + h + "@" + high).second) continue;
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<camMode> parseV4L2Modes(std::string_view text) {
  std::vector<camMode> out;
  std::set<std::string> seen;
  eachLine(text, [&](std::string_view line) {
    std::string kind, format, rest;
    if (!re2::RE2::PartialMatch(util::rePiece(line), patterns().v4l2Format, &kind, &format, &rest)) {
      return;
    }
    // Such an entry gives no format name that could follow -input_format.
    if (format == "Unsupported") return;
    // The sizes follow the description (which may hold colons, as in
    // "YUYV 4:2:2") and an optional " Emulated :", after the last " :".
    const size_t colon = rest.rfind(" :");
    util::RePiece sizes = util::rePiece(rest);
    if (colon != std::string::npos) sizes.remove_prefix(colon + 2);
    std::string minW, maxW, stepW, minH, maxH, stepH, w, h;
    while (re2::RE2::FindAndConsume(&sizes, patterns().v4l2Size, &minW, &maxW, &stepW, &minH, &maxH, &stepH,
                                    &w, &h)) {
      // Only one side of the size pattern matches, and the groups of the other come back empty. A
      // range is read as its largest size: "{16-1920, 1}x{16-1080, 1}" gives 1920x1080.
      if (w.empty()) {
        w = maxW;
        h = maxH;
      }
      camMode m;
      // This listing holds no rates, so 30 is assumed for each size; chooseV4L2Mode therefore does
      // not compare rates.
      if (!makeMode(w, h, "30", &m)) continue;
      (kind == "Raw" ? m.PixFmt : m.Codec) = format;
      if (!seen.insert(kind + " " + format + " " + std::to_string(m.W) + "x" + std::to_string(m.H)).second) {
        continue;
      }
      out.push_back(std::move(m));
    }
  });
  return out;
}

std::pair<camMode, bool> chooseMode(const std::vector<camMode>& modes, std::int64_t target) {
  if (modes.empty()) return {camMode{}, false};
  bool any30 = false;
  for (const camMode& m : modes) any30 = any30 || near30(m.FPS);
  // With a rate near 30 in the list, such modes cost 0 and others 1. Without one, 60 costs 0.5, 50
  // costs 20 and 15 costs 30, as a rate below 30 counts double.
  auto penalty = [&](const camMode& m) -> double {
    if (any30) return near30(m.FPS) ? 0 : 1;
    if (m.FPS >= 58 && m.FPS <= 61) return 0.5;
    return m.FPS >= 30 ? m.FPS - 30 : 2 * (30 - m.FPS);
  };
  // Whether c replaces the best so far b.
  auto replaces = [&](const camMode& c, const camMode& b) {
    // Rate outranks size. Then a height that reaches the target beats one that does not, and the
    // nearest height wins on either side: for 720, the order is 720, 1080, 480, 360. A mode
    // without a codec wins next, then the higher rate. On a full tie the earlier listed mode
    // stays.
    const double pc = penalty(c), pb = penalty(b);
    if (pc != pb) return pc < pb;
    const bool cTall = c.H >= target, bTall = b.H >= target;
    if (cTall != bTall) return cTall;
    if (c.H != b.H) return cTall ? c.H < b.H : c.H > b.H;
    if (c.Codec.empty() != b.Codec.empty()) return c.Codec.empty();
    return c.FPS > b.FPS;
  };
  size_t best = 0;
  for (size_t i = 1; i < modes.size(); i++) {
    if (replaces(modes[i], modes[best])) best = i;
  }
  return {modes[best], true};
}

std::pair<camMode, bool> chooseV4L2Mode(const std::vector<camMode>& modes, std::int64_t target) {
  if (modes.empty()) return {camMode{}, false};
  // The size first.
  auto fitsBetter = [&](const camMode& c, const camMode& b) {
    const bool cTall = c.H >= target, bTall = b.H >= target;
    if (cTall != bTall) return cTall;
    if (c.H != b.H) return cTall ? c.H < b.H : c.H > b.H;
    return c.W > b.W;
  };
  size_t size = 0;
  for (size_t i = 1; i < modes.size(); i++) {
    if (fitsBetter(modes[i], modes[size])) size = i;
  }
  const std::int64_t w = modes[size].W, h = modes[size].H;
  auto rank = [&](const camMode& m) {
    // From 720 lines up mjpeg goes first: raw 1280x720 at 2 bytes a pixel and 30 fps is about 55
    // MB a second, more than USB 2.0 carries in practice. Below that, raw goes first, so 640x480
    // offered in both is taken as yuyv422. Other compressed formats such as h264 come last.
    const bool mjpeg = m.Codec == "mjpeg", raw = !m.PixFmt.empty();
    if (h >= 720) return mjpeg ? 0 : raw ? 1 : 2;
    return raw ? 0 : mjpeg ? 1 : 2;
  };
  // Then the format in that size; among equal ranks the first listed.
  size_t best = size;
  for (size_t i = 0; i < modes.size(); i++) {
    if (modes[i].W != w || modes[i].H != h) continue;
    if (rank(modes[i]) < rank(modes[best]) || (rank(modes[i]) == rank(modes[best]) && i < best)) best = i;
  }
  return {modes[best], true};
}

// Gives, for a v4l2 mode, "-input_format mjpeg -video_size 1280x720 -framerate 30". These are
// input options, so they must stand before the camera's "-i".
std::vector<std::string> modeArgs(util::Platform platform, const camMode& mode) {
  std::vector<std::string> out = profileOf(platform).formatArgs(mode);
  out.emplace_back("-video_size");
  out.push_back(std::to_string(mode.W) + "x" + std::to_string(mode.H));
  out.emplace_back("-framerate");
  out.push_back(mode.FPSText);
  return out;
}

std::vector<std::string> cameraOptions(app::App& a, const app::Config& run) {
  const std::int64_t target = qualities(run.Quality).height;
  // The target height is part of the key because the same camera can get another mode at another
  // quality.
  const std::string key = run.Cam + "|" + std::to_string(target);
  {
    util::MutexLock l(a.mu);
    if (a.modes) {
      if (auto it = a.modes->find(key); it != a.modes->end()) return it->second;
    }
  }

  const std::vector<camMode> found = probeModes(a.ffmpeg, a.platform, run.Cam);
  std::vector<std::string> opts;
  if (auto [m, ok] = profileOf(a.platform).choose(found, target); ok) {
    opts = modeArgs(a.platform, m);
    a.logf("camera %s: %d formats, using %lldx%lld at %s fps %s%s", util::goQuote(run.Cam).c_str(),
           static_cast<int>(found.size()), static_cast<long long>(m.W), static_cast<long long>(m.H),
           m.FPSText.c_str(), m.Codec.c_str(), m.PixFmt.c_str());
  }

  util::MutexLock l(a.mu);
  // The lock was released during the probe, so the cache may have been filled or emptied (Rescan)
  // since the first look. An empty result is stored too: a camera that named no modes is not asked
  // again until the cache is emptied.
  if (!a.modes) a.modes.emplace();
  (*a.modes)[key] = opts;
  return opts;
}

}  // namespace media
