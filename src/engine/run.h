#pragma once
// Pieces of one attempt of a run.

#include <chrono>
#include <ctime>
#include <string>

#include "app/app.h"
#include "app/server_cfg.h"
#include "engine/run_handle.h"

namespace engine {

// Grace time between the quit request and the kill.
inline constexpr std::chrono::seconds kQuitGrace{4};
inline constexpr const char* kQuitRequest = "q\n";

// Before its first frame, an RTMP relay also gets this long to connect (as
// long as an SRT connection may take, kSrtConnectTimeoutMs).
inline constexpr std::chrono::seconds kConnectAllowance{8};

// Logged once for each connection whose stream goes out unencrypted.
inline constexpr const char* kUnencryptedSrt =
    "the stream goes out unencrypted over srt: the site gave no passphrase";
// Why an RTMPS relay was not started.
inline constexpr const char* kNoTrustedCertificates = "no trusted certificates were found on this computer";

// The backup file name for a local start time: "2025-03-07_18-05-09.ts".
std::string backupFileName(std::time_t t);

// The result of one attempt: the FFmpeg of a preview, the capture FFmpeg of a
// live run.
struct AttemptResult {
  bool produced = false;  // a progress line reported a frame number above 0
  std::string lastError;
  bool stalled = false;  // ended because it made no progress for the stall limit
  // The site answered errNotPaired while the attempt went on: the run is
  // over.
  bool notPaired = false;
};

// One attempt of `run`: decides the backup file (live runs with the
// backup on), asks for the camera's capture options, builds the argument
// list and runs FFmpeg with its stop watcher, preview reader and
// standard-error monitor until it ends. A live attempt runs the capture
// FFmpeg so, and beside it one connection after another that sends its
// copies of the stream (over SRT the encoder's own senders, over RTMP relay
// FFmpegs), each begun again after a failure with the configuration fetched
// again and the pause of retryPause, until the capture FFmpeg ends. An
// FFmpeg that makes no progress for the App's stall limit is killed: the
// capture FFmpeg (or a preview's) as a stalled attempt, an RTMP relay as a
// failed connection; an SRT connection on which the site acknowledges
// nothing is ended by its watch (SrtWatch). Nothing is started when `run` is
// no longer the current run; the attempt ends when the run's stop token
// fires.
AttemptResult runOnce(const RunHandle& run, app::Mode mode, bool plain, const app::serverCfg& sc)
    EXCLUDES(run.app.mu);

}  // namespace engine
