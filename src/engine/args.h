#pragma once
// The FFmpeg command lines of a stream run. Pure: arguments in, a list of
// separate argument texts out; no file, lock, process or log. Every text is
// one argument handed to FFmpeg unchanged (no shell); texts embedded inside
// one argument are escaped for the part of FFmpeg that parses them.
//
// A live run is two FFmpeg processes: the capture FFmpeg (devices, encoding,
// preview, sound meter, backup file, and a copy of the encoded stream on a
// pipe) and the relay FFmpeg (that copy, unchanged, to the site). Only the
// relay meets the network, so a lost server costs the relay and never the
// recording.

#include <cstdint>
#include <string>
#include <vector>

#include "app/config.h"
#include "app/run_state.h"
#include "app/server_cfg.h"
#include "util/platform.h"

namespace engine {

// Where the capture FFmpeg of a live run writes its MPEG-TS copy of the
// stream: its descriptor 3, which the encoder reads (ChildOptions::extraOutputs).
inline constexpr const char* kCopyPipe = "pipe:3";

// The complete argument list of an FFmpeg stream run (without the
// executable's path). `platform` picks the capture profile (Darwin:
// avfoundation, Windows: dshow, Linux: v4l2 and alsa); Mode::Live builds the
// capture FFmpeg of a live run (see captureOutputs), any other mode a preview
// run; `plain` replaces the capture options by the profile's plain set;
// `backupPath` is empty for no backup. Cannot fail.
std::vector<std::string> buildArgs(util::Platform platform, app::Mode mode, bool plain,
                                   const std::string& backupPath, const app::Config& cfg);

// The outputs of the capture FFmpeg of a live run: the encoder settings of
// the main rendition at `k` kbit/s and, with `extra`, of the extra rendition
// at `k2` kbit/s, then one MPEG-TS copy of all of them on kCopyPipe. With a
// `backupPath` the copy goes through a tee whose second output is the backup
// file, holding the main rendition only, whose failure is ignored.
std::vector<std::string> captureOutputs(std::int64_t k, std::int64_t k2, bool extra,
                                        const std::string& backupPath);

// A stream target and its container format ("flv" for RTMP, "mpegts" for
// SRT).
struct StreamTarget {
  std::string address;
  std::string format;
};

// The main target of a stream configuration: RTMP when `viaRTMP` is set or
// there is no SRT address (the address without its trailing slashes, "/" and
// the key), else SRT in caller mode with the latency, the connection time-out
// and, when there is one, the passphrase (query-escaped). The relay always
// calls: a "mode" key of the site's address is left out (see callerOnly).
StreamTarget mainTarget(const app::serverCfg& sc);

// An SRT address without the query fields whose key is "mode" (in any case),
// and whether it had one; an address without one is given back unchanged. FFmpeg obeys the first "mode" of an
// address, so a site's "mode=listener" would otherwise make the relay listen on the address given, where
// anyone who can reach it could take the stream.
struct CallerAddress {
  std::string address;
  bool hadMode = false;
};
CallerAddress callerOnly(const std::string& srtAddress);

// The complete argument list of the relay FFmpeg of a live run: it reads the
// capture FFmpeg's copy on its standard input with short probing and sends
// the main rendition, and with `Extra` of `cfg` the extra one, unchanged to
// their targets. Cannot fail.
std::vector<std::string> relayArgs(const app::Config& cfg, const app::serverCfg& sc);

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
