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
#include "util/platform.h"

namespace media {

// One capture mode of a camera.
struct camMode {
  std::int64_t W = 0;
  std::int64_t H = 0;
  double FPS = 0;       // used for the choice
  std::string FPSText;  // as FFmpeg printed it, or "30"; goes on the command line
  std::string Codec;    // dshow and v4l2: the compressed format ("mjpeg")
  std::string PixFmt;   // dshow and v4l2: the raw pixel format ("yuyv422")
};

// Time limit of one mode probe.
inline constexpr std::chrono::milliseconds kProbeLimit{10'000};

// Runs FFmpeg to list a camera's modes, killed after `limit`, and reads
// whatever it wrote; modes in listing order. Darwin asks avfoundation,
// Windows dshow, Linux v4l2 ("-list_formats all"). Empty without a run for
// an empty path or an empty or "test" camera; empty when nothing usable was
// printed.
std::vector<camMode> probeModes(const std::string& ffmpeg, util::Platform platform, const std::string& cam,
                                std::chrono::milliseconds limit = kProbeLimit);
// The modes of an avfoundation listing ("1280x720@[1.000000 30.000030]fps"),
// each at its highest rate; unreadable modes and duplicates dropped.
std::vector<camMode> parseAVFModes(std::string_view text);
// The modes of a dshow "-list_options" listing, each at its largest size and
// at 30 fps when its rate range includes 30; duplicates dropped.
std::vector<camMode> parseDshowModes(std::string_view text);
// The modes of a v4l2 "-list_formats all" listing: one per format ("Raw"
// lines give `PixFmt`, "Compressed" lines `Codec`) and listed size (a size
// range gives its largest size), at 30 fps, as the listing names no rates.
// Formats that FFmpeg calls "Unsupported" and duplicates are dropped.
std::vector<camMode> parseV4L2Modes(std::string_view text);
// The mode that best fits height `target` at 30 fps; found false only for an
// empty list.
std::pair<camMode, bool> chooseMode(const std::vector<camMode>& modes, std::int64_t target);
// The v4l2 mode for height `target`: the shortest size at or above it (else
// the tallest), the widest at that height; in that size MJPEG from 720 lines
// up, where a raw picture is too much for USB at 30 fps, and a raw format
// below; ties in listing order. Found false only for an empty list.
std::pair<camMode, bool> chooseV4L2Mode(const std::vector<camMode>& modes, std::int64_t target);
// The capture options of a mode: on Windows the format first ("-vcodec" or
// "-pixel_format"), on Linux "-input_format" and the format, on Darwin no
// format; then "-video_size" WxH "-framerate" FPSText.
std::vector<std::string> modeArgs(util::Platform platform, const camMode& mode);

// The capture options for the run's camera at its quality's height, from the
// App's mode cache or else probed once, chosen (chooseV4L2Mode on Linux,
// chooseMode elsewhere) and cached (an empty list when no mode was found).
// Logs the chosen mode.
std::vector<std::string> cameraOptions(app::App& a, const app::Config& run) EXCLUDES(a.mu);

}  // namespace media
