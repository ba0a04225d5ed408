#pragma once
// The FFmpeg command lines of a stream run. Pure: arguments in, a list of
// separate argument texts out; no file, lock, process or log. Every text is
// one argument handed to FFmpeg unchanged (no shell); texts embedded inside
// one argument are escaped for the part of FFmpeg that parses them.
//
// The capture FFmpeg of a live run (devices, encoding, preview, sound meter,
// and an MPEG-TS copy of each rendition on a pipe) never meets the network:
// the encoder sends the copies to the site itself over SRT
// (engine/srt_sender.h), or hands each to a relay FFmpeg over RTMP
// (relayArgs), and writes the backup file from the main copy
// (engine/backup_writer.h). So a lost server costs a connection and never
// the recording.

#include <cstdint>
#include <string>
#include <vector>

#include "app/config.h"
#include "app/run_state.h"
#include "app/server_cfg.h"
#include "util/platform.h"

namespace engine {

// Where the capture FFmpeg of a live run writes its MPEG-TS copies of the
// stream: the main rendition on its descriptor 3, the extra rendition (when
// on) on its descriptor 4, which the encoder reads
// (ChildOptions::extraOutputs).
inline constexpr const char* kCopyPipe = "pipe:3";
inline constexpr const char* kExtraCopyPipe = "pipe:4";
// The sound bitrate of the main and the extra rendition, in kbit/s.
inline constexpr int kMainAudioKbps = 128;
inline constexpr int kExtraAudioKbps = 96;

// The complete argument list of an FFmpeg stream run (without the
// executable's path). `platform` picks the capture profile (Darwin:
// avfoundation, Windows: dshow, Linux: v4l2 and alsa); Mode::Live builds the
// capture FFmpeg of a live run (see captureOutputs), any other mode a preview
// run; `plain` replaces the capture options by the profile's plain set;
// `backupPath` is empty for no backup. A live run encodes the lower (extra)
// rendition when the extra rendition is on or `cfg.stepDown` is set. Cannot
// fail.
std::vector<std::string> buildArgs(util::Platform platform, app::Mode mode, bool plain,
                                   const std::string& backupPath, const app::Config& cfg);

// The outputs of the capture FFmpeg of a live run: the encoder settings of
// the main rendition at `k` kbit/s and, with `extra`, of the extra rendition
// at `k2` kbit/s, then an MPEG-TS copy of each rendition: the main one on
// kCopyPipe, the extra one on kExtraCopyPipe. With the extra rendition or a
// `backupPath` they go through a tee, whose last output is then the backup
// file, holding the main rendition only, whose failure is ignored.
std::vector<std::string> captureOutputs(std::int64_t k, std::int64_t k2, bool extra,
                                        const std::string& backupPath);

// True when a live run sends over SRT: whenever the site offers an SRT
// address (the encoder sends it itself, whatever FFmpeg can do); else the
// relay FFmpeg sends over RTMP.
bool usesSrt(const app::serverCfg& sc);

// The RTMP address of the main rendition: the site's address without its
// trailing slashes, "/" and the key.
std::string rtmpAddress(const app::serverCfg& sc);

// What the extra rendition's stream names end with: its height and "p"
// ("360p").
std::string extraSuffix(const app::Config& cfg);

// The complete argument list of a relay FFmpeg of a live run over RTMP: it
// reads one rendition's copy on its standard input with short probing and
// sends it unchanged to `address` as FLV. To an "rtmps://" address (any
// letter case) it checks the site's certificate and name against the
// trusted certificates in `caFile` (FFmpeg's TLS library's own when empty)
// and sends nothing unless they hold. Cannot fail. The address holds the
// site's stream key: the one secret of the encoder on a command line.
std::vector<std::string> relayArgs(const std::string& address, const std::string& caFile);

// True when `address` is "rtmps://" (any letter case).
bool isRtmps(const std::string& address);

// The target with every "streamid=" value rewritten for the extra rendition:
// the "r=" fields of a "#!::" stream id, or else the whole value, get "_" and
// the suffix; the value always comes back query-escaped. A target without
// "streamid=" comes back unchanged.
std::string extraTarget(const std::string& target, const std::string& suffix);

// A file path as one output inside the tee muxer's text: backslashes become
// "/", then "'", "|", "[", "]" and ":" get a backslash before them.
std::string teeEscape(const std::string& path);

}  // namespace engine
