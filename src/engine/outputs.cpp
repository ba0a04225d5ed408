// The outputs of a live run: the capture FFmpeg's copy and backup, and the
// relay FFmpeg with its stream targets.

#include <re2/re2.h>

#include <string>
#include <vector>

#include "engine/args.h"
#include "media/quality.h"
#include "util/text.h"
#include "util/url.h"

namespace engine {
namespace {

// Both patterns work on bytes: a value may hold any byte after unescaping.
RE2::Options byteOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  return o;
}

const RE2& streamIdPattern() {
  static const RE2 re("(streamid=)([^&]*)", byteOptions());
  return re;
}

// An "r=" field right after the "#!::" or a comma of an SRT access-control
// stream id.
const RE2& resourceFieldPattern() {
  static const RE2 re("(^#!::|,)(r=)([^,]*)", byteOptions());
  return re;
}

// The encoder settings of one rendition, for output stream `index` of its
// kind ("-c:v:0" and "-c:a:0" for the main rendition, ":1" for the extra).
void appendEncoder(std::vector<std::string>& out, std::int64_t kbps, const char* audioRate, int index) {
  const std::string v = ":v:" + std::to_string(index);
  const std::string a = ":a:" + std::to_string(index);
  const std::string rate = std::to_string(kbps) + "k";
  const std::string buffer = std::to_string(2 * kbps) + "k";
  out.insert(out.end(),
             {"-c" + v,  "libx264", "-preset" + v,     "veryfast", "-tune" + v,         "zerolatency",
              "-b" + v,  rate,      "-maxrate" + v,    rate,       "-bufsize" + v,      buffer,
              "-g" + v,  "60",      "-keyint_min" + v, "60",       "-sc_threshold" + v, "0",
              "-c" + a,  "aac",     "-b" + a,          audioRate,  "-ar" + a,           "48000",
              "-ac" + a, "2"});
}

// One stream id value rewritten for the extra rendition, escaped.
std::string suffixStreamId(const std::string& raw, const std::string& suffix) {
  std::string value = util::queryUnescape(raw).value_or(raw);
  if (value.rfind("#!::", 0) == 0) {
    std::string rewrite = "\\1\\2\\3_";
    for (char c : suffix) {
      if (c == '\\') rewrite.push_back('\\');
      rewrite.push_back(c);
    }
    RE2::GlobalReplace(&value, resourceFieldPattern(), rewrite);
  } else {
    value += "_" + suffix;
  }
  return util::queryEscape(value);
}

}  // namespace

std::string teeEscape(const std::string& path) {
  std::string out;
  out.reserve(path.size() + 8);
  for (char c : path) {
    if (c == '\\') {
      out.push_back('/');
      continue;
    }
    if (c == '\'' || c == '|' || c == '[' || c == ']' || c == ':') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string extraTarget(const std::string& target, const std::string& suffix) {
  const RE2& re = streamIdPattern();
  re2::StringPiece input(target);
  re2::StringPiece groups[3];
  std::string out;
  size_t pos = 0;
  while (pos < target.size() && re.Match(input, pos, target.size(), RE2::UNANCHORED, groups, 3)) {
    const size_t start = static_cast<size_t>(groups[0].data() - target.data());
    out.append(target, pos, start - pos);
    out += "streamid=";
    out += suffixStreamId(std::string(groups[2].data(), groups[2].size()), suffix);
    pos = start + groups[0].size();
  }
  out.append(target, pos, std::string::npos);
  return out;
}

std::string extraOut(const std::string& target, const std::string& format, const std::string& suffix) {
  if (format == "flv") return target + "_" + suffix;
  return extraTarget(target, suffix);
}

std::vector<std::string> captureOutputs(std::int64_t k, std::int64_t k2, bool extra,
                                        const std::string& backupPath) {
  std::vector<std::string> out;
  out.reserve(60);
  if (extra) out.insert(out.end(), {"-map", "[v2]", "-map", "[a2]"});
  appendEncoder(out, k, "128k", 0);
  if (extra) appendEncoder(out, k2, "96k", 1);
  if (backupPath.empty()) {
    out.insert(out.end(), {"-f", "mpegts", kCopyPipe});
  } else {
    // The copy first: a failure of the pipe ends the run, while one of the
    // backup file (a full disk) is ignored and the stream goes on. The backup
    // selects the main picture and sound.
    out.insert(out.end(), {"-f", "tee",
                           std::string("[f=mpegts:onfail=abort]") + kCopyPipe +
                               "|[f=mpegts:select=\\'v:0,a:0\\':onfail=ignore]" + teeEscape(backupPath)});
  }
  return out;
}

CallerAddress callerOnly(const std::string& srtAddress) {
  const size_t q = srtAddress.find('?');
  if (q == std::string::npos) return {srtAddress, false};
  CallerAddress out{srtAddress.substr(0, q + 1), false};
  size_t kept = 0;
  for (size_t pos = q + 1; pos <= srtAddress.size();) {
    size_t amp = srtAddress.find('&', pos);
    if (amp == std::string::npos) amp = srtAddress.size();
    const std::string_view field(srtAddress.data() + pos, amp - pos);
    const std::string_view key = field.substr(0, field.find('='));
    if (util::toLower(key) == "mode") {
      out.hadMode = true;
    } else {
      if (kept++ > 0) out.address += '&';
      out.address.append(field);
    }
    pos = amp + 1;
  }
  if (!out.hadMode) return {srtAddress, false};
  if (kept == 0) out.address.pop_back();  // the '?'
  return out;
}

StreamTarget mainTarget(const app::serverCfg& sc) {
  if (sc.viaRTMP || sc.SRT.empty()) {
    std::string base = sc.RTMPURL;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return {base + "/" + sc.RTMPKey, "flv"};
  }
  std::string target = callerOnly(sc.SRT).address;
  target += target.find('?') == std::string::npos ? "?" : "&";
  target += "mode=caller&latency=2000000&connect_timeout=8000";
  if (!sc.Passphrase.empty()) target += "&passphrase=" + util::queryEscape(sc.Passphrase) + "&pbkeylen=16";
  return {target, "mpegts"};
}

std::vector<std::string> relayArgs(const app::Config& cfg, const app::serverCfg& sc) {
  const StreamTarget t = mainTarget(sc);
  // Short probing: the copy starts at a key frame with its program tables,
  // so half a second of it tells everything, and the relay sends at once. A
  // packet cut short where the encoder had to drop the copy is left out.
  // clang-format off
  std::vector<std::string> out = {
      "-hide_banner", "-loglevel", "info", "-nostats", "-progress", "pipe:2", "-nostdin",
      "-fflags", "+discardcorrupt", "-analyzeduration", "500000", "-probesize", "500000",
      "-f", "mpegts", "-i", "pipe:0"};
  // clang-format on
  // SRT drops what the server has not yet acknowledged when the relay closes
  // at the end of its input, unless the socket lingers.
  auto output = [&](const char* video, const char* audio, const std::string& address) {
    out.insert(out.end(), {"-map", video, "-map", audio, "-c", "copy"});
    if (t.format == "mpegts") out.insert(out.end(), {"-linger", "2"});
    out.insert(out.end(), {"-f", t.format, address});
  };
  output("0:v:0", "0:a:0", t.address);
  if (cfg.Extra) {
    const std::string suffix = std::to_string(media::extraQualities(cfg.Quality).height) + "p";
    output("0:v:1", "0:a:1", extraOut(t.address, t.format, suffix));
  }
  return out;
}

}  // namespace engine
