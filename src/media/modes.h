#pragma once
// Camera capture modes: probing, reading the listings, choosing, options.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app.h"
#include "app/config.h"

namespace media {

// One capture mode of a camera.
struct camMode {
  std::int64_t W = 0;
  std::int64_t H = 0;
  double FPS = 0;       // used for the choice
  std::string FPSText;  // as FFmpeg printed it, or "30"; goes on the command line
  std::string Codec;    // dshow only
  std::string PixFmt;   // dshow only
};

// Time limit of one mode probe.
inline constexpr std::chrono::milliseconds kProbeLimit{10'000};

// Runs FFmpeg to list a camera's modes, killed after `limit`, and reads
// whatever it wrote; modes in listing order. Empty without a run for an empty
// path, an empty or "test" camera, or a platform other than "darwin" and
// "windows"; empty when nothing usable was printed.
std::vector<camMode> probeModes(const std::string& ffmpeg, const std::string& platform,
                                const std::string& cam, std::chrono::milliseconds limit = kProbeLimit);
// The modes of an avfoundation listing ("1280x720@[1.000000 30.000030]fps"),
// each at its highest rate; unreadable modes and duplicates dropped.
std::vector<camMode> parseAVFModes(std::string_view text);
// The modes of a dshow "-list_options" listing, each at its largest size and
// at 30 fps when its rate range includes 30; duplicates dropped.
std::vector<camMode> parseDshowModes(std::string_view text);
// The mode that best fits height `target` at 30 fps; found false only for an
// empty list.
std::pair<camMode, bool> chooseMode(const std::vector<camMode>& modes, std::int64_t target);
// The capture options of a mode: on "windows" the format first, then
// "-video_size" WxH "-framerate" FPSText.
std::vector<std::string> modeArgs(const std::string& platform, const camMode& mode);

// The capture options for the run's camera at its quality's height, from the
// App's mode cache or else probed once, chosen and cached (an empty list when
// no mode was found). Logs the chosen mode.
std::vector<std::string> cameraOptions(app::App& a, const app::Config& run) EXCLUDES(a.mu);

}  // namespace media
