#pragma once
// The persisted settings.

#include <string>
#include <string_view>
#include <vector>

namespace app {

// The settings; the first nine fields are saved in config.json under the
// keys shown, capOpts never is.
struct Config {
  std::string Server;                // "server"
  std::string Token;                 // "token"
  std::string Name;                  // "name"
  std::string Cam;                   // "cam"
  std::string Mic;                   // "mic"
  std::string Quality = "standard";  // "quality"
  bool Backup = true;                // "backup"
  bool Extra = false;                // "extra"
  // Whether a live run over SRT may send a lower rendition while the upload
  // is too short for the chosen quality.
  bool Adapt = true;                 // "adapt"
  std::vector<std::string> capOpts;  // capture options of one run; never saved
  // One live run's: the capture FFmpeg also encodes the lower rendition for
  // the main connection to step down to; never saved.
  bool stepDown = false;
};

// The settings file text: one blank of indentation per level, the nine keys
// in order, no line end at the end.
std::string encodeConfig(const Config& cfg);
// Reads settings file text over `cfg`: unknown keys ignored, keys matched
// exactly first then in any letter case, a wrongly typed value leaves its
// field; text that is not one JSON value (white space around it aside)
// changes nothing, and a lone UTF-16 surrogate escape reads as U+FFFD.
void decodeConfig(std::string_view text, Config& cfg);

}  // namespace app
