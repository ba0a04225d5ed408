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

#include "media/ffmpeg_find.h"
#include "util/fs.h"
#include "util/platform.h"
#include "util/text.h"

namespace app {


std::string randToken() {
  unsigned char bytes[16];
  size_t got = 0;
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    while (got < sizeof bytes) {
      const ssize_t n = ::read(fd, bytes + got, sizeof bytes - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ::close(fd);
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

util::Result<std::shared_ptr<App>> newApp(const std::string& dir, const std::string& ffmpegOption,
                                          Logger* logger) {
  if (auto err = util::makeDirs(dir, 0700)) return *err;
  const std::string ffmpeg = media::findFFmpeg(ffmpegOption);

  auto a = std::make_shared<App>();
  a->dir = dir;
  a->ffmpeg = ffmpeg;
  a->uiToken = randToken();
  a->hc = std::make_unique<util::HttpClient>(std::chrono::seconds(10));
  a->logger = logger;
  a->srt = !ffmpeg.empty() && media::hasSRT(ffmpeg);
  if (!ffmpeg.empty()) {
    a->logf("ffmpeg %s: sending over %s", ffmpeg.c_str(),
            a->srt ? "SRT" : "RTMP (this ffmpeg has no SRT; on a Mac, brew install ffmpeg gives SRT)");
  }

  Config cfg;
  if (auto text = util::readFile(dir + "/config.json")) decodeConfig(*text, cfg);

  const std::string home = util::homeDir().value_or("");
  a->backupDir = (std::filesystem::path(home) / "Movies" / "brenvola").string();

  auto devices = std::make_shared<media::Devices>(media::listDevices(ffmpeg));
  auto [cam, mic] = media::migrateAVF(util::kPlatform, devices->Video, devices->Audio, cfg.Cam, cfg.Mic);
  cfg.Cam = cam;
  cfg.Mic = mic;

  util::MutexLock l(a->mu);
  a->cfg = std::move(cfg);
  a->devices = std::move(devices);
  return a;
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
  s.Transport = srt ? "SRT" : "RTMP";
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
  s.FPS = fps;
  s.Kbps = kbps;
  s.Dropped = dropped;
  if (mode != "idle" && started) {
    const std::chrono::duration<double> up = std::chrono::steady_clock::now() - *started;
    s.Uptime = static_cast<std::int64_t>(up.count());
  }
  s.Level = level;
  s.HasFrame = frame != nullptr;
  s.Viewers = viewers;
  s.ServerLive = serverLive;
  return s;
}

void App::setPhase(const std::string& p, const std::string& msg) {
  util::MutexLock l(mu);
  phase = p;
  message = msg;
  if (phase != "running") fps = 0;
}

void App::logf(const char* fmt, ...) const {
  if (logger == nullptr) return;
  va_list ap;
  va_start(ap, fmt);
  const std::string text = util::vformat(fmt, ap);
  va_end(ap);
  logger->log(text);
}

}  // namespace app
