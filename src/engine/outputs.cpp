// The outputs of a live run: the capture FFmpeg's copies and backup, the
// relay FFmpeg of RTMP and the stream names of the extra rendition.

#include <re2/re2.h>

#include <string>
#include <vector>

#include "engine/args.h"
#include "media/quality.h"
#include "util/regex.h"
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
void appendEncoder(std::vector<std::string>& out, std::int64_t kbps, int audioKbps, int index) {
  const std::string v = ":v:" + std::to_string(index);
  const std::string a = ":a:" + std::to_string(index);
  const std::string rate = std::to_string(kbps) + "k";
  const std::string buffer = std::to_string(2 * kbps) + "k";
  const std::string audioRate = std::to_string(audioKbps) + "k";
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
  const util::RePiece input = util::rePiece(target);
  util::RePiece groups[3];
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

std::vector<std::string> captureOutputs(std::int64_t k, std::int64_t k2, bool extra,
                                        const std::string& backupPath) {
  std::vector<std::string> out;
  out.reserve(60);
  if (extra) out.insert(out.end(), {"-map", "[v2]", "-map", "[a2]"});
  appendEncoder(out, k, kMainAudioKbps, 0);
  if (extra) appendEncoder(out, k2, kExtraAudioKbps, 1);
  if (!extra && backupPath.empty()) {
    out.insert(out.end(), {"-f", "mpegts", kCopyPipe});
    return out;
  }
  // One copy per rendition, each a whole stream of its own (its program
  // tables, its clock). A failure of a copy's pipe ends the run, while one of
  // the backup file (a full disk) is ignored and the stream goes on. The
  // backup holds the main picture and sound.
  std::string tee = extra ? std::string("[f=mpegts:select=\\'v:0,a:0\\':onfail=abort]") + kCopyPipe +
                                "|[f=mpegts:select=\\'v:1,a:1\\':onfail=abort]" + kExtraCopyPipe
                          : std::string("[f=mpegts:onfail=abort]") + kCopyPipe;
  if (!backupPath.empty()) tee += "|[f=mpegts:select=\\'v:0,a:0\\':onfail=ignore]" + teeEscape(backupPath);
  out.insert(out.end(), {"-f", "tee", tee});
  return out;
}

bool usesSrt(const app::serverCfg& sc) { return !sc.SRT.empty(); }

std::string rtmpAddress(const app::serverCfg& sc) {
  std::string base = sc.RTMPURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/" + sc.RTMPKey;
}

std::string extraSuffix(const app::Config& cfg) {
  return std::to_string(media::extraQualities(cfg.Quality).height) + "p";
}

bool isRtmps(const std::string& address) {
  return address.size() >= 8 && util::toLower(std::string_view(address).substr(0, 8)) == "rtmps://";
}

std::vector<std::string> relayArgs(const std::string& address, const std::string& caFile) {
  // Short probing: the copy starts at a key frame with its program tables,
  // so half a second of it tells everything, and the relay sends at once. A
  // packet cut short where the encoder had to drop the copy is left out.
  // clang-format off
  std::vector<std::string> out = {
      "-hide_banner", "-loglevel", "info", "-nostats", "-progress", "pipe:2", "-nostdin",
      "-fflags", "+discardcorrupt", "-analyzeduration", "500000", "-probesize", "500000",
      "-f", "mpegts", "-i", "pipe:0",
      "-map", "0:v:0", "-map", "0:a:0", "-c", "copy", "-f", "flv"};
  // clang-format on
  // FFmpeg's TLS checks nothing unless asked; its OpenSSL form trusts no
  // certificate unless given the file.
  if (isRtmps(address)) {
    out.insert(out.end(), {"-tls_verify", "1"});
    if (!caFile.empty()) out.insert(out.end(), {"-ca_file", caFile});
  }
  out.push_back(address);
  return out;
}

}  // namespace engine
