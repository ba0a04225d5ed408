#pragma once
// Reading FFmpeg's standard error during a stream run: one line at a time
// into the App's live figures, the phase, the log and the attempt's last
// error.

#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/control.h"

namespace app {
class App;
}

namespace engine {

// The sound-level pattern; group 1 is the value in dB or "inf".
const re2::RE2& levelRe();
// The case-insensitive pattern of words that mark an error line.
const re2::RE2& errorRe();

inline constexpr std::size_t kStderrBuffer = 64 * 1024;
inline constexpr std::size_t kStderrMaxLine = 1024 * 1024;
inline constexpr const char* kTeeFailed = "Slave muxer #0 failed";
inline constexpr const char* kServerFailed = "connection to the server failed";

// What one attempt has learnt from its standard error so far.
struct monitorState {
  bool produced = false;   // a "frame" progress line above 0 was seen
  std::int64_t frame = 0;  // the highest frame count seen
  std::string lastError;   // masked
};

enum class lineAction { next, kill };

// Handles one line of standard error (its line end already removed): a
// sound level, a progress line, or an error line that is logged (masked) and
// remembered. Writes the App's figures and phase only while `run` is the
// current run. Returns kill when the line reports a failed server output of
// the tee, after which the caller kills FFmpeg.
lineAction handleStderrLine(app::App& a, std::uint64_t run, std::string_view line, const secretMask& mask,
                            monitorState& st);

}  // namespace engine
