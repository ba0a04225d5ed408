#include "site/api.h"

#include <algorithm>
#include <utility>

#include "app/app.h"
#include "site/wire.h"
#include "util/text.h"

namespace site {

const util::Error& errNotPaired() {
  static const char tag = 0;
  static const util::Error err("this encoder is no longer paired. Pair it again with a new code", &tag);
  return err;
}

namespace {

constexpr size_t kMaxAnswer = 64 * 1024;

// One request to the site at `server` with `token`; the body of a 200 answer.
util::Result<std::string> request(util::HttpClient& hc, const std::string& server, const std::string& token,
                                  const std::string& method, const std::string& path,
                                  const util::FormFields* form, const util::Cancel& cancel) {
  if (token.empty()) return errNotPaired();

  util::HttpRequest req{method, server + path, {{"Authorization", "Bearer " + token}}, {}};
  if (form != nullptr) {
    util::FormFields sorted = *form;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& x, const auto& y) { return x.first < y.first; });
    req.body = util::formEncode(sorted);
    req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  }

  auto res = hc.send(req, kMaxAnswer, cancel);
  if (!res) {
    if (res.error().tag == &util::kHttpBadRequest) return util::Error(res.error().text);
    if (res.error().tag == &util::kHttpCancelled)
      return util::Error("the question to the site was cut short");
    return util::Error("the server cannot be reached. Check the internet connection");
  }
  if (res->status == 401) return errNotPaired();
  if (res->status != 200)
    return util::Error(util::format("the server answered with an error (%ld)", res->status));
  return std::move(res->body);
}

// The stored site address and token.
std::pair<std::string, std::string> pairing(const app::App& a) {
  util::MutexLock l(a.mu);
  return {a.cfg.Server, a.cfg.Token};
}

}  // namespace

util::Result<std::string> api(app::App& a, const std::string& method, const std::string& path,
                              const util::FormFields* form, const util::Cancel& cancel) {
  const auto [server, token] = pairing(a);
  return request(*a.hc, server, token, method, path, form, cancel);
}

util::Result<app::serverCfg> fetchConfig(app::App& a, const util::Cancel& cancel) {
  const auto [server, token] = pairing(a);
  auto body = request(*a.hc, server, token, "GET", "/api/encoder/config", nullptr, cancel);
  if (!body) return body.error();
  auto decoded = decodeServerCfg(*body);
  if (!decoded) return decoded.error();
  app::serverCfg& sc = *decoded;
  util::Status saved;
  {
    util::MutexLock l(a.mu);
    // An answer for an earlier pairing (disconnected, or paired anew while
    // it was on its way) belongs to no site that is stored: it is dropped.
    if (a.cfg.Server == server && a.cfg.Token == token) {
      a.watch = sc.Watch;
      if (!sc.Name.empty() && sc.Name != a.cfg.Name) {
        a.cfg.Name = sc.Name;
        saved = a.saveLocked();
      }
    }
  }
  // The new name stays in memory; the file keeps the old one.
  if (saved) a.logf("settings not saved: %s", saved->text.c_str());
  return decoded;
}

void heartbeat(app::App& a) {
  const app::State s = a.Snapshot();
  if (!s.Paired) return;
  const util::FormFields form = {{"status", statusText(s.Mode, s.Phase, s.Message, s.Kbps, s.FPS)}};
  auto body = api(a, "POST", "/api/encoder/status", &form);
  if (!body) return;
  auto reply = decodeStatusReply(*body);
  if (!reply) return;
  util::MutexLock l(a.mu);
  a.viewers = reply->Viewers;
  a.serverLive = reply->Live;
  a.kbps = a.mode == app::Mode::Live && reply->Live ? reply->Kbps : 0;
  // While the run sends, an answer that the site gets nothing counts
  // towards starting the connection again (the sender reads the count),
  // once the site has shown that it reports what it gets.
  if (a.mode == app::Mode::Live && a.phase == app::Phase::Running && a.network) {
    const bool receiving = reply->Live && reply->Kbps > 0;
    if (receiving) a.siteReports = true;
    a.quietBeats = receiving || !a.siteReports ? 0 : a.quietBeats + 1;
  }
}

}  // namespace site
