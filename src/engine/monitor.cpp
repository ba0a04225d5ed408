// FFmpeg's standard error, one line at a time.

#include "engine/monitor.h"

#include <chrono>
#include <optional>
#include <utility>

#include "app/app.h"
#include "util/regex.h"
#include "util/text.h"

namespace engine {

// Never destroyed: tasks that outlive main may still use them.
const re2::RE2& levelRe() {
  static const re2::RE2* re = new re2::RE2(R"(lavfi\.astats\.Overall\.RMS_level=(-?inf|-?[0-9.]+))");
  return *re;
}

const re2::RE2& errorRe() {
  static const re2::RE2* re =
      new re2::RE2("(?i)error|failed|cannot|could not|no such|denied|invalid|unable|refused|timed out|busy");
  return *re;
}

namespace {

// The lines with which FFmpeg 7 repeats a failure to open an input or an
// output, after the line of the part that failed ("[video4linux2,v4l2 @ 0x1]
// Cannot open video device /dev/video0: No such file or directory"):
// "[in#0 @ 0x2] Error opening input: No such file or directory", "Error
// opening input file /dev/video0.", "Error opening input files: No such file
// or directory". FFmpeg 5 says it once more, in one line ("/dev/video0: No
// such file or directory").
const re2::RE2& openingRepeatRe() {
  static const re2::RE2* re =
      new re2::RE2(R"(^(?:\[(?:in|out)#\d[^\]]*\] )?Error opening (?:input|output)(?: files?)?[ :])");
  return *re;
}

// A failure to write to an output that was open: FFmpeg 5 names the call
// ("av_interleaved_write_frame(): Input/output error"), FFmpeg 7 the output
// or its stream ("[out#0/flv @ 0x1] Error muxing a packet",
// "[aost#0:1/copy @ 0x1] Error submitting a packet to the muxer: ...").
const re2::RE2& writeFailedRe() {
  static const re2::RE2* re = new re2::RE2(
      R"(^(?:av_interleaved_write_frame\(\): |\[(?:out|[a-z]?ost)#\d[^\]]*\] (?:Error submitting a packet to )"
      R"(the muxer|Error muxing a packet|Error writing trailer|Error closing file)))");
  return *re;
}

bool isRelay(FFmpegRole role) { return role == FFmpegRole::relay || role == FFmpegRole::extraRelay; }

// The preview's FFmpeg and the capture FFmpeg tell the sound level and the
// picture's figures; a relay only what it sends.
bool sendsFigures(FFmpegRole role) { return role == FFmpegRole::whole || role == FFmpegRole::capture; }

long long intOrZero(std::string_view s) {
  long long v = 0;
  return util::parseInt64(s, &v) ? v : 0;
}

double floatOrZero(std::string_view s) {
  double v = 0;
  return util::parseDouble(s, &v) ? v : 0;
}

}  // namespace

LineAction handleStderrLine(const RunHandle& run, FFmpegRole role, std::string_view raw,
                            const SecretMask& mask, MonitorState& st) {
  const std::string_view line = util::trimUnicodeSpace(raw);

  util::RePiece value;
  if (re2::RE2::PartialMatch(util::rePiece(line), levelRe(), &value)) {
    if (!sendsFigures(role)) return LineAction::next;
    const std::string_view v(value.data(), value.size());
    const double level = util::contains(v, "inf") ? -90 : floatOrZero(v);
    CurrentRun l(run);
    if (l) run.app.level = level;
    return LineAction::next;
  }

  const size_t eq = line.find('=');
  if (eq != std::string_view::npos) {
    const std::string_view key = line.substr(0, eq);
    if (!util::contains(key, " ") && !util::contains(key, "[")) {
      const std::string_view val = line.substr(eq + 1);
      std::optional<std::chrono::steady_clock::duration> outage;
      {
        CurrentRun l(run);
        const bool current = static_cast<bool>(l);
        const bool figures = sendsFigures(role);
        const bool progress = role == FFmpegRole::whole || role == FFmpegRole::relay;
        if (key == "frame") {
          const long long n = intOrZero(val);
          if (n > 0) st.produced = true;
          const bool moved = n > st.frame;
          if (moved) st.frame = n;
          if (current && figures) run.app.frames = n;
          // The run's progress is what moves towards the site: a preview's
          // frame count, an RTMP relay's in a live run (over SRT, what the
          // site acknowledges: publishLink in run.cpp), so that the frame
          // rate shows 0 soon after the stream stops reaching the server,
          // whatever the camera still delivers.
          if (current && moved && progress) run.app.progressAt = std::chrono::steady_clock::now();
          if (current && n > 0 && progress) {
            const auto at = run.app.progressAt;
            outage = markSendingLocked(run.app);
            run.app.progressAt = at;  // only a frame count that moved is progress
          }
        } else if (key == "fps") {
          if (current && figures && (role == FFmpegRole::whole || run.app.phase == app::Phase::Running))
            run.app.fps = floatOrZero(val);
        } else if (key == "drop_frames") {
          if (current && figures) run.app.dropped = intOrZero(val);
        }
      }
      if (outage) run.app.logf("running again after an outage of %s", formatDuration(*outage).c_str());
      return LineAction::next;
    }
  }

  if (re2::RE2::PartialMatch(util::rePiece(line), errorRe()) && !util::startsWith(line, "frame:")) {
    const std::string said = mask.apply(line);
    // The failed part's own line stays the last error.
    if (st.lastError.empty() || !re2::RE2::PartialMatch(util::rePiece(line), openingRepeatRe()))
      st.lastError = said;
    // A relay's output is the server.
    if (looksLikeNetwork(line) ||
        (isRelay(role) && re2::RE2::PartialMatch(util::rePiece(line), writeFailedRe()))) {
      st.network = true;
    }
    if (util::contains(util::toLower(line), "certificate")) st.certificate = true;
    run.app.logf(sendsFigures(role) ? "ffmpeg: %s" : "ffmpeg relay: %s", said.c_str());
  }
  if (sendsFigures(role) && util::contains(line, kTeeFailed)) {
    st.lastError = kServerFailed;
    return LineAction::kill;
  }
  return LineAction::next;
}

std::string relayError(const MonitorState& st) {
  if (st.certificate) return kCertificateFailed;
  return st.network ? std::string(kServerFailed) : st.lastError;
}

}  // namespace engine
