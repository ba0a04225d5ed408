#include "app/app.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "util/fd.h"
#include "util/fs.h"
#include "util/platform.h"
#include "util/text.h"

namespace app {

std::string randToken() {
  unsigned char bytes[16];
  size_t got = 0;
  const util::Fd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (fd) {
    while (got < sizeof bytes) {
      const ssize_t n = ::read(fd.get(), bytes + got, sizeof bytes - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
  }
  if (got != sizeof bytes) {
    std::fputs("the system's random source failed\n", stderr);
    std::abort();
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

State App::Snapshot() const {
  util::MutexLock l(mu);
  State s;
  s.Version = kVersion;
  s.Paired = !cfg.Token.empty();
  s.Name = cfg.Name;
  s.Server = cfg.Server;
  s.Watch = watch;
  s.FFmpeg = !ffmpeg.empty();
  s.Transport = mode == Mode::Live && !transport.empty() ? transport : (srt ? "SRT" : "RTMP");
  s.Devices = devices;
  s.Cam = cfg.Cam;
  s.Mic = cfg.Mic;
  s.Quality = cfg.Quality;
  s.Backup = cfg.Backup;
  s.Extra = cfg.Extra;
  s.BackupDir = backupDir;
  s.Mode = mode;
  s.Phase = phase;
  s.Message = message;
  const auto now = std::chrono::steady_clock::now();
  // A frame rate from before the run stopped moving is not shown.
  s.FPS = progressAt && now - *progressAt > kFreshProgress ? 0 : fps;
  s.Kbps = kbps;
  // The frames FFmpeg dropped; what the network lost stays in its own
  // figures.
  s.Dropped = dropped;
  if (mode != Mode::Idle && started) {
    const std::chrono::duration<double> up = now - *started;
    s.Uptime = static_cast<std::int64_t>(up.count());
  }
  s.Level = level;
  s.HasFrame = frame != nullptr;
  s.Viewers = viewers;
  s.ServerLive = serverLive;
  s.Platform = platform;
  s.Network = network;
  s.PlainSite = util::isPlainRemote(cfg.Server);
  s.Unencrypted = unencrypted && network.has_value();
  if (recording) {
    const std::chrono::duration<double> length = now - recording->begun;
    s.Recording = BackupFileState{recording->path, recording->bytes,
                                  static_cast<std::int64_t>(length.count()), recording->problem};
  }
  if (saved) {
    const std::chrono::duration<double> length = saved->length;
    s.Saved = BackupFileState{saved->path, saved->bytes, static_cast<std::int64_t>(length.count()), ""};
  }
  // The tries of an outage that has ended are not shown.
  if (mode != Mode::Idle && phase != Phase::Running && outageSince && retryOutage == outageSince) {
    s.Tries = retryTries;
    if (retryAt && *retryAt > now)
      s.RetryIn = std::chrono::ceil<std::chrono::seconds>(*retryAt - now).count();
  }
  s.Adapt = cfg.Adapt;
  s.Sending = sending;
  return s;
}

void App::setPhase(Phase p, const std::string& msg) {
  util::MutexLock l(mu);
  phase = p;
  message = msg;
  if (phase != Phase::Running) fps = 0;
}

void App::logf(const char* fmt, ...) const {
  if (logger == nullptr) return;
  va_list ap;
  va_start(ap, fmt);
  const std::string text = util::vformat(fmt, ap);
  va_end(ap);
  logger->log(text);
}

void App::Stop() {
  util::MutexLock control(controlMu);
  stopRunControlled();
}

void App::stopRunControlled() {
  std::optional<util::Cancel> run;
  util::SignalPtr end;
  {
    util::MutexLock l(mu);
    run = std::exchange(cancel, std::nullopt);
    end = std::exchange(done, nullptr);
  }
  if (run) {
    run->cancel();
    if (end) end->waitFor(kStopWait);
  }
  // From here on the old run is no longer current and writes nothing.
  util::MutexLock l(mu);
  endRunLocked();
}

void App::endRunLocked() {
  // A running show's message is a note about the show (a slow upload, the
  // lower rendition sent for it) and ends with it; the reason of a run that
  // was out of contact stays for the idle page.
  if (phase == Phase::Running) message.clear();
  mode = Mode::Idle;
  phase = Phase::None;
  frame.reset();
  level = -90;
  fps = 0;
  kbps = 0;
  progressAt.reset();
  outageSince.reset();
  transport.clear();
  unencrypted = false;
  network.reset();
  sending.reset();
  quietBeats = 0;
  siteReports = false;
  retryTries = 0;
  retryAt.reset();
  retryOutage.reset();
  recording.reset();
  runId++;
}

}  // namespace app
