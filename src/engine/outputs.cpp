// The live output section of the FFmpeg command line and its stream targets.

#include <re2/re2.h>

#include <string>
#include <vector>

#include "engine/args.h"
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

void appendEncoder(std::vector<std::string>& out, std::int64_t kbps, const char* audioRate) {
  const std::string rate = std::to_string(kbps) + "k";
  const std::string buffer = std::to_string(2 * kbps) + "k";
  out.insert(out.end(), {"-c:v", "libx264", "-preset",     "veryfast", "-tune",         "zerolatency",
                         "-b:v", rate,      "-maxrate",    rate,       "-bufsize",      buffer,
                         "-g",   "60",      "-keyint_min", "60",       "-sc_threshold", "0",
                         "-c:a", "aac",     "-b:a",        audioRate,  "-ar",           "48000",
                         "-ac",  "2"});
}

// A stream target as the first output inside the tee text. The tee muxer
// splits its text at "|" and reads backslashes and single quotes as escapes,
// so these are escaped: a target handed out by the site can then never add
// outputs of its own (files on this computer) to the tee.
std::string teeEscapeTarget(const std::string& target) {
  std::string out;
  out.reserve(target.size());
  for (char c : target) {
    if (c == '\\' || c == '\'' || c == '|') out.push_back('\\');
    out.push_back(c);
  }
  return out;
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

std::vector<std::string> liveOutputs(std::int64_t k, std::int64_t k2, std::int64_t h2, bool extra,
                                     const std::string& backupPath, const app::serverCfg& sc) {
  std::vector<std::string> out;
  out.reserve(62);
  appendEncoder(out, k, "128k");

  std::string target;
  std::string format;
  if (sc.viaRTMP || sc.SRT.empty()) {
    std::string base = sc.RTMPURL;
    while (!base.empty() && base.back() == '/') base.pop_back();
    target = base + "/" + sc.RTMPKey;
    format = "flv";
  } else {
    target = sc.SRT;
    target += sc.SRT.find('?') == std::string::npos ? "?" : "&";
    target += "mode=caller&latency=2000000&connect_timeout=8000";
    if (!sc.Passphrase.empty()) {
      target += "&passphrase=" + util::queryEscape(sc.Passphrase) + "&pbkeylen=16";
    }
    format = "mpegts";
  }

  if (backupPath.empty()) {
    out.insert(out.end(), {"-f", format, target});
  } else {
    out.insert(out.end(), {"-f", "tee",
                           "[f=" + format + ":onfail=abort]" + teeEscapeTarget(target) +
                               "|[f=mpegts:onfail=ignore]" + teeEscape(backupPath)});
  }

  if (extra) {
    out.insert(out.end(), {"-map", "[v2]", "-map", "[a2]"});
    appendEncoder(out, k2, "96k");
    out.insert(out.end(), {"-f", format, extraOut(target, format, std::to_string(h2) + "p")});
  }
  return out;
}

}  // namespace engine
