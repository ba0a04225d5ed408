#pragma once
// An App for site tests: no FFmpeg, no device listing, settings in a
// temporary folder, the 10 s HTTP client of a real App.

#include <memory>
#include <string>

#include "app/app.h"

namespace site_test {

inline std::shared_ptr<app::App> makeApp(const std::string& dir, const std::string& server,
                                         const std::string& token, bool srt = true) {
  auto a = std::make_shared<app::App>();
  a->dir = dir;
  a->srt = srt;
  a->hc = std::make_unique<util::HttpClient>(std::chrono::seconds(10));
  util::MutexLock l(a->mu);
  a->cfg.Server = server;
  a->cfg.Token = token;
  return a;
}

}  // namespace site_test
