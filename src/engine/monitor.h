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
#include "engine/run_handle.h"

namespace engine {

// The sound-level pattern; group 1 is the value in dB or "inf".
const re2::RE2& levelRe();
// The case-insensitive pattern of words that mark an error line.
const re2::RE2& errorRe();

inline constexpr std::size_t kStderrBuffer = 64 * 1024;
inline constexpr std::size_t kStderrMaxLine = 1024 * 1024;
inline constexpr const char* kTeeFailed = "Slave muxer #0 failed";
inline constexpr const char* kServerFailed = "connection to the server failed";
// A relay's error once its TLS refused the site's certificate.
inline constexpr const char* kCertificateFailed = "the site's certificate could not be verified";

// Whose standard error a line is.
enum class FFmpegRole {
  // The one FFmpeg of a preview run: the sound level, frames (and when they
  // last moved), frame rate, dropped frames, and Running once frames flow.
  whole,
  // The capture FFmpeg of a live run: the sound level, frames (and when they
  // last moved), dropped frames, and the frame rate while the phase is
  // Running; never the phase.
  capture,
  // The relay FFmpeg of a live run: Running once it has sent frames; none
  // of the figures. Its error lines are logged as "ffmpeg relay: %s".
  relay,
  // The relay FFmpeg of the extra rendition (RTMP): its error lines only,
  // logged as the relay's.
  extraRelay,
};

// What one FFmpeg has told on its standard error so far.
struct MonitorState {
  bool produced = false;     // a "frame" progress line above 0 was seen
  std::int64_t frame = 0;    // the highest frame count seen
  std::string lastError;     // masked
  bool network = false;      // an error line looked like a network failure
  bool certificate = false;  // an error line said the peer's certificate was refused
};

enum class LineAction { next, kill };

// Handles one line of standard error (its line end already removed): a
// sound level, a progress line, or an error line that is logged (masked) and
// remembered. Writes the App's figures and phase, as `role` says, only while
// `run` is the current run. Returns kill when the line reports a failed first
// output of a tee, after which the caller kills FFmpeg.
LineAction handleStderrLine(const RunHandle& run, FFmpegRole role, std::string_view line,
                            const SecretMask& mask, MonitorState& st) EXCLUDES(run.app.mu);

// The error a relay ended with, as it reaches friendly: kCertificateFailed
// once any of its error lines named the certificate (the connection's own
// failure follows from it), else kServerFailed once any looked like a
// network failure (the lines after it, such as "Conversion failed!", say
// nothing about the server), else its last error line.
std::string relayError(const MonitorState& st);

}  // namespace engine
