// Building the App at start: the settings folder, FFmpeg, the settings and
// the first device listing.

#include "entry/new_app.h"

#include <sys/stat.h>

#include <cstdlib>
#include <utility>

#include "app/backup_folder.h"
#include "media/device_list.h"
#include "media/ffmpeg_find.h"
#include "util/fs.h"
#include "util/http_client.h"
#include "util/platform.h"

namespace entry {

namespace {

// Settings files are small; anything far larger is not one of ours.
constexpr size_t kMaxSettingsFile = 1 << 20;

}  // namespace

util::Status settingsFolder(const std::string& dir) {
  if (auto err = util::makeDirs(dir, 0700)) return err;
  if (auto err = util::keepPrivate(dir)) {
    return util::Error("the settings folder cannot be used: " + err->text +
                       ". Choose another with -config-dir");
  }
  return {};
}

util::Result<std::shared_ptr<app::App>> newApp(const std::string& dir, const std::string& ffmpegOption,
                                               app::Logger* logger) {
  if (auto err = settingsFolder(dir)) return *err;
  // The search prefers an FFmpeg that lists SRT (each is asked once); its
  // answer is not used further.
  const media::FFmpegChoice chosen =
      media::findFFmpegWithSRT(ffmpegOption, [logger](const std::string& line) {
        if (logger != nullptr) logger->log(line);
      });
  const std::string& ffmpeg = chosen.path;

  auto a = std::make_shared<app::App>();
  a->dir = dir;
  a->platform = util::platform();
  a->ffmpeg = ffmpeg;
  a->uiToken = app::randToken();
  a->hc = std::make_unique<util::HttpClient>(std::chrono::seconds(10));
  a->logger = logger;
  // The encoder sends SRT itself (libsrt), whatever this FFmpeg can do;
  // FFmpeg's own protocols only matter for RTMP, which its relay sends.
  a->srt = true;
  if (!ffmpeg.empty()) a->logf("ffmpeg %s", ffmpeg.c_str());

  app::Config cfg;
  // Only this user's own settings count: a file that another user owns or
  // can change could hand the stream to another site. One that others can
  // read (left so by earlier versions) is read and made owner-only.
  const std::string file = dir + "/config.json";
  if (auto text = util::readOwnFile(file, 0644, kMaxSettingsFile)) {
    app::decodeConfig(*text, cfg);
    (void)::chmod(file.c_str(), 0600);
  } else if (struct stat st{}; ::lstat(file.c_str(), &st) == 0) {
    a->logf("settings not read: %s is not this user's own file, or others can change it", file.c_str());
  }

  a->backupDir = app::backupFolder(a->platform);

  auto devices = std::make_shared<app::Devices>(media::listDevices(ffmpeg, a->platform));
  auto [cam, mic] = media::migrateAVF(a->platform, devices->Video, devices->Audio, cfg.Cam, cfg.Mic);
  cfg.Cam = cam;
  cfg.Mic = mic;

  util::MutexLock l(a->mu);
  a->cfg = std::move(cfg);
  a->devices = std::move(devices);
  return a;
}

}  // namespace entry
