#pragma once
// Run control: Start and the supervision of a run, and the pieces they use
// (the cancellable pause, the user sentence for an attempt's last error, the
// network-word pattern, the attempt duration as logged, the check of a
// fetched stream configuration, and the masking of its secrets). Stop is the
// App's own, as the site's unpairing needs it too.

#include <re2/re2.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/server_cfg.h"
#include "engine/backup_writer.h"
#include "engine/run_handle.h"
#include "util/cancel.h"
#include "util/result.h"

namespace engine {

// Pause after a live configuration that cannot be used.
inline constexpr std::chrono::seconds kUnusableWait{4};
// Pause after a failed attempt.
inline constexpr std::chrono::seconds kRetryWait{2};
// The longest pause between connections during a long outage.
inline constexpr std::chrono::seconds kLongestRetryWait{10};

// The pause before the next connection of a live run after `failures`
// connections in a row have failed (1 for the first; one that was sending
// counts as the first again): kRetryWait after the first two, then doubling
// (4 s, 8 s) up to kLongestRetryWait. Each failure fetches the configuration
// once, so during a long outage the site is asked at most once every 10 s,
// and a site that returns is used within the pause of that moment.
std::chrono::seconds retryPause(int failures);

// Waits until `span` has passed (true) or `cancel` fires (false); false at
// once when it has fired already.
bool sleepCtx(const util::Cancel& cancel, std::chrono::nanoseconds span);

// What the user reads when an RTMPS relay refused the site's certificate.
inline constexpr const char* kCertificateSentence =
    "The site's certificate could not be verified, so the stream was not sent: something on the way may be "
    "posing as the site. Trying again. Check the network, or ask the site.";
// What the user reads when an RTMPS relay cannot check any certificate.
inline constexpr const char* kNoTrustSentence =
    "The site's certificate cannot be checked: this computer has no list of trusted certificates, so the "
    "stream is not sent. Install the system's certificates (on Debian and Ubuntu: ca-certificates).";

// The sentence shown to the user for an attempt's last error (may be empty):
// kCertificateSentence for an error that names a certificate.
std::string friendly(const std::string& err);

// The case-insensitive pattern of words that mark a network failure.
const re2::RE2& networkRe();
// True when networkRe matches anywhere in `err`; false for an empty text.
bool looksLikeNetwork(std::string_view err);

// A duration rounded to the nearest second (halves up) with unit letters:
// "0s", "45s", "2m5s", "1h0m3s". Negative spans count as zero.
std::string formatDuration(std::chrono::nanoseconds d);

// Replaces every occurrence of the stream key and the SRT passphrase of a
// configuration, as given and query-escaped, by "***".
class SecretMask {
 public:
  SecretMask() = default;
  explicit SecretMask(const app::serverCfg& sc);
  // `text` with every secret masked; unchanged when the configuration has none.
  std::string apply(std::string_view text) const;

 private:
  std::vector<std::string> secrets_;  // longest first
};

// What the user reads after an attempt that stopped making progress.
inline constexpr const char* kStalledSentence = "The stream stopped moving. Restarting it.";

inline constexpr const char* kBadAddress = "the server sent a stream address that cannot be used";

// Why a fetched live configuration cannot be used for an attempt, or nullopt
// when it can: the fetch error's text; the site's message when it is not
// usable or names no address; kBadAddress when an address does
// not start with its protocol ("srt://", "rtmp://", "rtmps://", any letter
// case) or an address or the key holds "|" or a control character.
std::optional<std::string> unusableReason(const util::Result<app::serverCfg>& fetched);

// Sets phase and message as App::setPhase does (fps to 0 for every phase but
// Running; Running also ends the count of noteRetry), but only while `run` is
// the App's current run; false when it is not and nothing was written.
bool setRunPhase(const RunHandle& run, app::Phase phase, const std::string& message) EXCLUDES(run.app.mu);

// The end of a fetch of the live configuration by fetchUsable.
enum class Fetched { Usable, Stopped, NotPaired };

// Fetches the live configuration of `run` until the site gives a usable
// one (into `out`): an unusable answer is shown (phase Reconnecting with its
// reason, secrets masked) and asked again kUnusableWait later. Stopped when
// `stop` fires; NotPaired when the site no longer knows this encoder.
Fetched fetchUsable(const RunHandle& run, const util::Cancel& stop, app::serverCfg& out) EXCLUDES(run.app.mu);

// The stream reaches the site: phase Running without a message, the
// progress time now, and the end of an outage (returned, for the log: its
// length). Only for the current run; the caller checks.
std::optional<std::chrono::steady_clock::duration> markSendingLocked(app::App& a) REQUIRES(a.mu);

// Counts one more failed try of `run` in the outage going on (the first
// of an outage counts one) and notes that the next try comes `pause` from
// now, for the State's "tries" and "retry_in"; only while `run` is the App's
// current run (false when it is not and nothing was written). Called where a
// run pauses before its next try, after its phase became Reconnecting.
bool noteRetry(const RunHandle& run, std::chrono::seconds pause) EXCLUDES(run.app.mu);

// The backup writer's progress as the State's "recording", while `run` is
// the current run: the file being written (a new one when its path
// changed) with its size and what is wrong ("" when nothing); a problem
// alone while no file could begin; nothing before the writer has either.
void backupProgress(const RunHandle& run, const BackupWriter::Progress& p) EXCLUDES(run.app.mu);
// It is finished, `bytes` long: the State's "saved" (also when `run` is no
// longer current: the file is there all the same) and no longer the
// "recording".
void backupFinished(const RunHandle& run, const std::string& path, std::int64_t bytes) EXCLUDES(run.app.mu);

// Ends `run`, while it is still the current run, because the site no
// longer accepts the stored token: nothing of it runs any more (the caller has
// ended its FFmpeg). Mode Idle, phase None, the live figures as at idle, and
// site::kNotPairedSentence as the message; the stored pairing stays. False
// when the run was no longer current and nothing was written.
bool endRunNotPaired(const RunHandle& run) EXCLUDES(run.app.mu);

// The error of a start in a mode that is neither Live nor Preview, or of a
// mode text that names none.
inline constexpr const char* kUnknownMode = "unknown mode";

// Starts a run: checks the choices against the device lists (a live run also
// needs a token: errNotPaired), saves them, stops any earlier run, sets the
// mode and phase Starting, and starts the run's supervisor. Fails with
// kUnknownMode (for Mode::Idle), the ffmpeg sentence, "choose a camera",
// "choose a microphone", errNotPaired or, when the settings file cannot be
// written, "your choices could not be saved..."; then nothing has changed.
// `adapt` nullopt keeps the stored choice.
util::Status Start(app::App& a, app::Mode mode, const std::string& cam, const std::string& mic,
                   const std::string& quality, bool backup, bool extra, std::optional<bool> adapt)
    EXCLUDES(a.mu, a.controlMu);

// The supervisor of `run`: fetches the stream configuration before each
// live attempt, runs attempts until the run's stop token fires, retries at once with
// plain capture options or after kRetryWait with a sentence for the user;
// when the site no longer knows this encoder, ends the run (endRunNotPaired).
void supervise(const RunHandle& run, app::Mode mode) EXCLUDES(run.app.mu);

}  // namespace engine
