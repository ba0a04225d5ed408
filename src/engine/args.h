#pragma once
// The FFmpeg command line of a stream run. Pure: arguments in, a list of
// separate argument texts out; no file, lock, process or log. Every text is
// one argument handed to FFmpeg unchanged (no shell); texts embedded inside
// one argument are escaped for the part of FFmpeg that parses them.

#include <cstdint>
#include <string>
#include <vector>

#include "app/config.h"
#include "app/server_cfg.h"

namespace engine {

// The complete argument list of an FFmpeg stream run (without the
// executable's path). `platform` picks the capture profile ("darwin":
// avfoundation, "windows": dshow, anything else: v4l2 and alsa); `mode`
// "live" sends the stream, anything else builds a preview run; `plain`
// replaces the capture options by the platform's plain set; `backupPath` is
// empty for no backup. `sc` is read only in a live run. Cannot fail.
std::vector<std::string> buildArgs(const std::string& platform, const std::string& mode, bool plain,
                                   const std::string& backupPath, const app::Config& cfg,
                                   const app::serverCfg& sc);

// The live output section: main encoder settings, the main target (through a
// tee with the backup copy when `backupPath` is not empty; inside the tee text
// the target's "\", "'" and "|" are escaped, so that an address cannot add
// outputs) and, with `extra`, the extra rendition at `k2` kbit/s and height
// `h2`. 29 texts without the extra rendition, 62 with it.
std::vector<std::string> liveOutputs(std::int64_t k, std::int64_t k2, std::int64_t h2, bool extra,
                                     const std::string& backupPath, const app::serverCfg& sc);

// The extra rendition's target: for "flv" the target followed by "_" and the
// suffix, otherwise extraTarget.
std::string extraOut(const std::string& target, const std::string& format, const std::string& suffix);

// The target with every "streamid=" value rewritten for the extra rendition:
// the "r=" fields of a "#!::" stream id, or else the whole value, get "_" and
// the suffix; the value always comes back query-escaped. A target without
// "streamid=" comes back unchanged.
std::string extraTarget(const std::string& target, const std::string& suffix);

// A file path as one output inside the tee muxer's text: backslashes become
// "/", then "'", "|", "[", "]" and ":" get a backslash before them.
std::string teeEscape(const std::string& path);

}  // namespace engine
