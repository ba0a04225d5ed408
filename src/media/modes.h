#pragma once
// Camera capture modes: probing, reading the listings, choosing, options.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// Runs FFmpeg to list a camera's modes (10 s limit); empty for an empty path,
// an empty or "test" camera, or a platform other than "darwin" and "windows".
std::vector<camMode> probeModes(const std::string& ffmpeg, const std::string& platform,
                                const std::string& cam);
std::vector<camMode> parseAVFModes(std::string_view text);
std::vector<camMode> parseDshowModes(std::string_view text);
// The mode that best fits height `target` at 30 fps; found false only for an
// empty list.
std::pair<camMode, bool> chooseMode(const std::vector<camMode>& modes, std::int64_t target);
// The capture options of a mode.
std::vector<std::string> modeArgs(const std::string& platform, const camMode& mode);

}  // namespace media
