/*
 * Turns the site's JSON answers into structs and a run's state into the status line. The
 * configuration and status readers share one strict path: parse, require an object or null, bind
 * by key, then fail on a wrong type. The pairing reader reports no failure, so its caller judges
 * the reply by which members are filled.
 */
#include "site/wire.h"

#include "util/json.h"
#include "util/text.h"

namespace site {
namespace {

// The first JSON value of `body`: an object to bind, null for nothing, or
// the failure.
util::Result<nlohmann::ordered_json> firstObject(std::string_view body) {
  auto value = util::parseFirstJson(body);
  if (!value) return value.error();
  // A body of "null" passes, so the strict readers return their defaults instead of an error.
  if (!value->is_object() && !value->is_null()) return util::Error("the answer is not a JSON object");
  return value;
}

}  // namespace

util::Result<app::serverCfg> decodeServerCfg(std::string_view body) {
  auto value = firstObject(body);
  if (!value) return value.error();
  app::serverCfg sc;
  util::JsonBinder b(*value);
  b.bind("name", sc.Name);
  b.bind("usable", sc.Usable);
  b.bind("message", sc.Message);
  b.bind("srt", sc.SRT);
  b.bind("rtmp_url", sc.RTMPURL);
  b.bind("rtmp_key", sc.RTMPKey);
  b.bind("passphrase", sc.Passphrase);
  b.bind("watch", sc.Watch);
  b.bind("error", sc.Error);
  // One check after the last bind covers them all.
  if (b.typeError()) return *b.typeError();
  return sc;
}

util::Result<statusReply> decodeStatusReply(std::string_view body) {
  auto value = firstObject(body);
  if (!value) return value.error();
  statusReply r;
  util::JsonBinder b(*value);
  b.bind("live", r.Live);
  b.bind("kbps", r.Kbps);
  b.bind("viewers", r.Viewers);
  if (b.typeError()) return *b.typeError();
  return r;
}

pairReply decodePairReply(std::string_view body) {
  pairReply r;
  auto value = util::parseFirstJson(body);
  if (!value) return r;
  util::JsonBinder b(*value);  // binds nothing unless it is an object
  b.bind("Token", r.Token);
  b.bind("Name", r.Name);
  b.bind("Error", r.Error);
  // A type error goes unread here, so one bad member does not discard the others.
  return r;
}

std::string statusText(app::Mode mode, app::Phase phase, std::string_view message, double kbps, double fps) {
  if (mode != app::Mode::Live) return "Open, not sending";
  // Rounded to whole numbers: 2499.6 and 29.97 give "Live, 2500 kbps, 30 fps".
  if (phase == app::Phase::Running) return util::format("Live, %.0f kbps, %.0f fps", kbps, fps);
  if (phase != app::Phase::Reconnecting) return "Starting";
  return "Reconnecting: " + std::string(message);
}

}  // namespace site
