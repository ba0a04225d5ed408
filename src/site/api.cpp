#include "site/api.h"

#include <algorithm>

#include "app/app.h"
#include "site/wire.h"
#include "util/text.h"

namespace site {

const util::Error& errNotPaired() {
  static const char tag = 0;
  static const util::Error err("this encoder is no longer paired. Pair it again with a new code", &tag);
  return err;
}

}  // namespace site

namespace app {
namespace {

constexpr size_t kMaxAnswer = 64 * 1024;

}  // namespace

util::Result<std::string> App::api(const std::string& method, const std::string& path,
                                   const util::FormFields* form) {
  std::string server;
  std::string token;
  {
    util::MutexLock l(mu);
    server = cfg.Server;
    token = cfg.Token;
  }
  if (token.empty()) return site::errNotPaired();

  util::HttpRequest req{method, server + path, {{"Authorization", "Bearer " + token}}, {}};
  if (form != nullptr) {
    util::FormFields sorted = *form;
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    req.body = util::formEncode(sorted);
    req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  }

  auto [res, err] = hc->send(req, kMaxAnswer);
  if (err) {
    if (err->kind == util::HttpFailure::BadRequest) return util::Error(err->text);
    return util::Error("the server cannot be reached. Check the internet connection");
  }
  if (res.status == 401) return site::errNotPaired();
  if (res.status != 200) return util::Error(util::format("the server answered with an error (%ld)", res.status));
  return std::move(res.body);
}

std::pair<site::serverCfg, util::Status> App::fetchConfig() {
  site::serverCfg sc;
  util::Status outcome;
  auto body = api("GET", "/api/encoder/config", nullptr);
  if (!body) {
    outcome = body.error();
  } else if (auto decoded = site::decodeServerCfg(*body)) {
    sc = std::move(*decoded);
  } else {
    outcome = decoded.error();
  }
  sc.viaRTMP = !srt;
  if (!outcome) {
    util::MutexLock l(mu);
    watch = sc.Watch;
    if (!sc.Name.empty() && sc.Name != cfg.Name) {
      cfg.Name = sc.Name;
      saveLocked();
    }
  }
  return {std::move(sc), std::move(outcome)};
}

void App::heartbeat() {
  const State s = Snapshot();
  if (!s.Paired) return;
  const util::FormFields form = {{"status", site::statusText(s.Mode, s.Phase, s.Message, s.Kbps, s.FPS)}};
  auto body = api("POST", "/api/encoder/status", &form);
  if (!body) return;
  auto reply = site::decodeStatusReply(*body);
  if (!reply) return;
  util::MutexLock l(mu);
  viewers = reply->Viewers;
  serverLive = reply->Live;
  kbps = mode == "live" && reply->Live ? reply->Kbps : 0;
}

}  // namespace app
