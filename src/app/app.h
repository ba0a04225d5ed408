#pragma once
// The App: the one record of everything the running encoder knows, shared by
// every task under its one mutex `mu`, with its core operations. The
// subsystems declare their own operations on it in their own headers.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/config.h"
#include "app/devices.h"
#include "app/log.h"
#include "app/run_state.h"
#include "util/cancel.h"
#include "util/http_client.h"
#include "util/platform.h"
#include "util/result.h"
#include "util/signal.h"
#include "util/thread_annotations.h"
#include "util/url.h"

namespace app {

inline constexpr const char* kVersion = "1.7.2";

// An FFmpeg of a run whose frame count has not moved for this long is ended
// as stalled (it writes a progress block about twice a second).
inline constexpr std::chrono::seconds kStallLimit{10};
// How old the last progress may be for its frame rate to be shown.
inline constexpr std::chrono::seconds kFreshProgress{2};
// Longest wait of Stop for a run's supervisor to end.
inline constexpr std::chrono::seconds kStopWait{8};
// Heartbeat answers in a row that say the site gets no stream, while the run
// sends, after which the sender starts its connection again.
inline constexpr int kQuietBeats = 3;

// The connection to the site as a live run's sender sees it, renewed every
// second while the run sends. Over SRT the figures are libsrt's; over RTMP
// only the backlog and the copy dropped are known (the relay FFmpeg's
// connection cannot be measured from outside).
struct NetworkState {
  std::string health;     // "good", "weak" or "bad" (docs/network.md states the rule)
  double rttMs = 0;       // the round trip to the site
  double sendKbps = 0;    // what went out in the last second, repeats included
  double streamKbps = 0;  // the stream's own rate in the last second
  // The stream's own bytes sent in the last second, repeats left out (RTMP:
  // what the relay took).
  double throughKbps = 0;
  double retransmittedPercent = 0;  // share of the packets sent again, over the last 5 s
  std::uint64_t droppedLate = 0;    // packets dropped as too late to arrive in time (this run)
  std::uint64_t bufferMs = 0;       // the stream time waiting in the send buffer
  std::uint64_t backlogBytes = 0;   // the copy waiting for the relay FFmpeg (RTMP)
  std::uint64_t droppedCopy = 0;    // packets of the copy that the relay or sender could not take (this run)
  double lostPercent = 0;           // share of the packets of the last second that the site reported lost
};

// The rendition that a live run's main connection sends, as the State shows
// it: "size" (the picture size, "1280x720"), "kbps" (its picture bitrate) and
// "lower" (true while it is the lower rendition sent in place of the chosen
// quality because the connection is too slow for that).
struct SendingState {
  std::string Size;       // "size"
  std::int64_t Kbps = 0;  // "kbps"
  bool Lower = false;     // "lower"
};

// A backup file as the State shows it: "file" (the last part of "path"),
// "path", "bytes" and "seconds" (how long it has been written), and for the
// file being written "problem".
struct BackupFileState {
  std::string Path;          // "path"
  std::int64_t Bytes = 0;    // "bytes"
  std::int64_t Seconds = 0;  // "seconds"
  std::string Problem;       // "problem"
};

// The snapshot that the control page and the heartbeat see.
struct State {
  std::string Version;                          // "version"
  bool Paired = false;                          // "paired"
  std::string Name;                             // "name"
  std::string Server;                           // "server"
  std::string Watch;                            // "watch"
  bool FFmpeg = false;                          // "ffmpeg"
  std::string Transport;                        // "transport"
  std::shared_ptr<const app::Devices> Devices;  // "devices"
  std::string Cam;                              // "cam"
  std::string Mic;                              // "mic"
  std::string Quality;                          // "quality"
  bool Backup = false;                          // "backup"
  bool Extra = false;                           // "extra"
  std::string BackupDir;                        // "backup_dir"
  app::Mode Mode = app::Mode::Idle;             // "mode"
  app::Phase Phase = app::Phase::None;          // "phase"
  std::string Message;                          // "message"
  double FPS = 0;                               // "fps"
  double Kbps = 0;                              // "kbps"
  std::int64_t Dropped = 0;                     // "dropped"
  std::int64_t Uptime = 0;                      // "uptime"
  double Level = 0;                             // "level"
  bool HasFrame = false;                        // "has_frame"
  std::int64_t Viewers = 0;                     // "viewers"
  bool ServerLive = false;                      // "server_live"
  util::Platform Platform{};                    // "platform"
  std::optional<NetworkState> Network;          // "network" (null when nothing is sent)
  // The backup file the live run writes now (null when none) and the last
  // one finished since the encoder started (null before the first).
  std::optional<BackupFileState> Recording;  // "recording"
  std::optional<BackupFileState> Saved;      // "saved"
  // While the run is out of contact: whole seconds until its next try (0
  // when none is due) and its failed tries in a row (0 while running).
  std::int64_t RetryIn = 0;  // "retry_in"
  std::int64_t Tries = 0;    // "tries"
  bool Adapt = false;        // "adapt"
  // The rendition being sent (null when no stream is being sent).
  std::optional<SendingState> Sending;  // "sending"
  // The site is reached over plain http at an address other than this
  // computer's: the token and the stream's keys travel unencrypted.
  bool PlainSite = false;  // "plain_site"
  // The stream being sent goes out unencrypted (SRT without a passphrase);
  // false when nothing is sent.
  bool Unencrypted = false;  // "unencrypted"
};

// The State as compact JSON (keys in declaration order), without a line end.
std::string stateJson(const State& s);

// A backup file of a live run, as the engine reports it (from its backup writer).
struct BackupFile {
  std::string path;
  std::int64_t bytes = 0;
  std::chrono::steady_clock::time_point begun;
  std::chrono::steady_clock::duration length{};  // once finished
  // Why the file is not being written as it should ("" while it is).
  std::string problem;
};

// A JPEG picture; never changed once stored.
using Picture = std::shared_ptr<const std::string>;

// Built once by newApp and shared by every task. Fields marked "set once" are
// written before any other task starts and read without the lock; all others
// only while `mu` is held. Operations named *Locked expect `mu` held; the
// others take it themselves and must not be called with it held.
class App : public std::enable_shared_from_this<App> {
 public:
  mutable util::Mutex mu;

  // Set once.
  std::string dir;
  // The platform handed to every operation that depends on the operating
  // system.
  util::Platform platform = util::kBuiltPlatform;
  std::string ffmpeg;
  bool srt = false;
  std::string backupDir;
  std::string uiToken;
  std::unique_ptr<util::HttpClient> hc;
  Logger* logger = nullptr;
  // How long an FFmpeg of a run may go without progress before it counts as
  // stalled; shorter only in tests.
  std::chrono::steady_clock::duration stallLimit = kStallLimit;

  // Guarded by mu.
  Config cfg GUARDED_BY(mu);
  std::shared_ptr<const app::Devices> devices GUARDED_BY(mu);
  std::optional<std::map<std::string, std::vector<std::string>>> modes GUARDED_BY(mu);
  Mode mode GUARDED_BY(mu) = Mode::Idle;
  Phase phase GUARDED_BY(mu) = Phase::None;
  std::string message GUARDED_BY(mu);
  double fps GUARDED_BY(mu) = 0;
  double kbps GUARDED_BY(mu) = 0;
  double level GUARDED_BY(mu) = -90;
  std::int64_t frames GUARDED_BY(mu) = 0;
  std::int64_t dropped GUARDED_BY(mu) = 0;
  // When the run's stream last moved towards the site (a preview's frame
  // count; in a live run an RTMP relay's, or what the site acknowledged over
  // SRT); the frame rate shown is 0 once this is older than kFreshProgress.
  std::optional<std::chrono::steady_clock::time_point> progressAt GUARDED_BY(mu);
  std::optional<std::chrono::steady_clock::time_point> started GUARDED_BY(mu);
  // Since when the current run has been reconnecting (unset while it runs).
  std::optional<std::chrono::steady_clock::time_point> outageSince GUARDED_BY(mu);
  // The failed tries in a row of the outage that began at retryOutage, and
  // when the next try is due (engine::noteRetry); shown only while that
  // outage goes on.
  int retryTries GUARDED_BY(mu) = 0;
  std::optional<std::chrono::steady_clock::time_point> retryAt GUARDED_BY(mu);
  std::optional<std::chrono::steady_clock::time_point> retryOutage GUARDED_BY(mu);
  // The backup file that the current live run writes, and the last one
  // finished in this encoder's life (kept after the run).
  std::optional<BackupFile> recording GUARDED_BY(mu);
  std::optional<BackupFile> saved GUARDED_BY(mu);
  Picture frame GUARDED_BY(mu);
  std::string watch GUARDED_BY(mu);
  std::int64_t viewers GUARDED_BY(mu) = 0;
  bool serverLive GUARDED_BY(mu) = false;
  std::optional<util::Cancel> cancel GUARDED_BY(mu);
  util::SignalPtr done GUARDED_BY(mu);
  // Identity of the current run: a run's tasks write the shared state only
  // while it is still the current one.
  std::uint64_t runId GUARDED_BY(mu) = 0;
  // How the current live run sends ("SRT" or "RTMP"); empty before its
  // first connection.
  std::string transport GUARDED_BY(mu);
  // The current live run's last connection sends without encryption.
  bool unencrypted GUARDED_BY(mu) = false;
  // The current live run's connection, while it sends.
  std::optional<NetworkState> network GUARDED_BY(mu);
  // The rendition the current live run's main connection sends, while it
  // sends.
  std::optional<SendingState> sending GUARDED_BY(mu);
  // Heartbeats in a row whose answer said that the site gets no stream
  // (not live, or 0 kbps) while the run was sending; the sender starts its
  // connection again at kQuietBeats. They count only once the site has
  // reported a bitrate above 0 for the current connection: a site that
  // does not report what it receives ("{}", or live without kbps) never
  // ends a working connection.
  int quietBeats GUARDED_BY(mu) = 0;
  bool siteReports GUARDED_BY(mu) = false;

  // Serialises Start and Stop: one start at a time, and a Stop that comes
  // while a Start is under way stops the run that Start makes. Never held
  // with `mu` waiting on it; held while Stop waits for a run.
  util::Mutex controlMu;

  State Snapshot() const EXCLUDES(mu);
  void setPhase(Phase phase, const std::string& message) EXCLUDES(mu);
  // Writes the settings file: config.json.tmp made anew (0600, never through
  // a link), then renamed over config.json. On failure config.json is left
  // as it was and the error names the file and the system's reason ("write
  // DIR/config.json.tmp: no space left on device"); the caller decides what
  // the user is told.
  [[nodiscard]] util::Status saveLocked() REQUIRES(mu);
  void logf(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));

  // Ends the current run, if any: cancels it, waits for its supervisor at
  // most kStopWait, and resets the mode, phase and live figures.
  void Stop() EXCLUDES(mu, controlMu);
  // Stop's work for a caller that holds controlMu.
  void stopRunControlled() REQUIRES(controlMu) EXCLUDES(mu);
  // The run is over: mode Idle, phase None, the run's figures as at idle,
  // and a new run id, so that nothing of the old run writes any more. The
  // message and the dropped count stay for the user to read.
  void endRunLocked() REQUIRES(mu);
};

// 32 lower-case hexadecimal characters from the system's random source; ends
// the program when the source fails.
std::string randToken();

}  // namespace app
