#include "web/server.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "app/instance_proof.h"
#include "util/json.h"
#include "util/text.h"
#include "util/thread_annotations.h"
#include "util/url.h"
#include "web/routes.h"

namespace web {

extern const unsigned char kPageBytes[];
extern const std::size_t kPageSize;

namespace {

constexpr const char* kPlainText = "text/plain; charset=utf-8";

void notFound(Response& res) { plainText(res, 404, "404 page not found"); }

// Splits "host:port" the way URL hosts are split: "[::1]:80" gives "::1", and
// a host without a port, or one that cannot be split, gives nothing.
std::optional<std::string_view> hostOf(std::string_view hostport) {
  const size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  size_t from = 0;   // no '[' from here on
  size_t after = 0;  // no ']' from here on
  if (hostport[0] == '[') {
    const size_t end = hostport.find(']');
    if (end == std::string_view::npos || end + 1 != colon) return std::nullopt;
    host = hostport.substr(1, end - 1);
    from = 1;
    after = end + 1;
  } else {
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (hostport.find('[', from) != std::string_view::npos) return std::nullopt;
  if (hostport.find(']', after) != std::string_view::npos) return std::nullopt;
  return host;
}

// True when `origin` is the page's own as a browser names it: either name
// of this computer with the port of the request's Host.
bool ownOrigin(std::string_view origin, std::string_view hostHeader) {
  const std::string_view port = hostHeader.substr(hostHeader.rfind(':'));
  return origin == "http://127.0.0.1" + std::string(port) || origin == "http://localhost" + std::string(port);
}

// True when a browser tells that a page of another origin made the request:
// by naming that origin, or by calling the request cross-site or same-site
// (another port or name of this computer is same-site).
bool foreignPage(const Request& req, std::string_view hostHeader) {
  const size_t origins = req.headerCount("Origin");
  if (origins > 1 || (origins == 1 && !ownOrigin(req.header("Origin"), hostHeader))) return true;
  for (const auto& [name, value] : req.headers) {
    if (util::toLower(name) != "sec-fetch-site") continue;
    const std::string site = util::toLower(util::trimSpace(value));
    if (site == "cross-site" || site == "same-site") return true;
  }
  return false;
}

bool admitted(const app::App& app, const Request& req) {
  // Exactly one Host header: two could name different hosts to us and to a proxy.
  if (req.headerCount("Host") != 1) return false;
  const std::string hostHeader = req.header("Host");
  const auto host = hostOf(hostHeader);
  if (!host || (*host != "127.0.0.1" && *host != "localhost")) return false;
  if (foreignPage(req, hostHeader)) return false;
  std::string offered = req.header("X-Token");
  // The page's address carries the token for the page, its picture and a
  // second start's ping; an action takes it from the header alone, which
  // no form or link of another page can set.
  if (offered.empty() && (req.method == "GET" || req.method == "HEAD")) {
    offered = util::formValue(util::parseForm(rawQuery(req)), "k").value_or("");
  }
  return util::constantTimeEquals(offered, app.uiToken);
}

void pageRoute(const Request&, Response& res) {
  res.setContent(std::string(reinterpret_cast<const char*>(kPageBytes), kPageSize),
                 "text/html; charset=utf-8");
}

void pictureRoute(const app::App& app, Response& res) {
  app::Picture picture;
  {
    util::MutexLock lock(app.mu);
    picture = app.frame;
  }
  if (!picture) {
    notFound(res);
    return;
  }
  res.setContent(*picture, "image/jpeg");
}

}  // namespace

void plainText(Response& res, int status, const std::string& text) {
  res.status = status;
  res.setHeader("X-Content-Type-Options", "nosniff");
  res.setContent(text + "\n", kPlainText);
}

const Route* findRoute(const std::vector<Route>& routes, std::string_view method, std::string_view path,
                       Response& miss) {
  std::vector<std::string> allowed;
  for (const auto& r : routes) {
    if (r.path != path) continue;
    if (r.method == method || (method == "HEAD" && r.method == "GET")) return &r;
    allowed.push_back(r.method);
    if (r.method == "GET") allowed.emplace_back("HEAD");
  }
  if (allowed.empty()) {
    notFound(miss);
    return nullptr;
  }
  miss.setHeader("Allow", util::join(allowed, ", "));
  plainText(miss, 405, "Method Not Allowed");
  return nullptr;
}

void Server::addRoute(Route route) { routes_.push_back(std::move(route)); }

std::string errorSentence(std::string_view text) {
  std::string out(text);
  // The first code point in title case, as a sentence begins ("ǆ" gives "ǅ",
  // not "Ǆ"), by Unicode's own one-to-one mapping, so that neither the
  // process's locale nor the system's tables change the answer. A first
  // byte that does not start valid UTF-8 stays as it is.
  int32_t next = 0;
  UChar32 first = U_SENTINEL;
  U8_NEXT(out.data(), next, static_cast<int32_t>(std::min<size_t>(out.size(), U8_MAX_LENGTH)), first);
  if (first >= 0) {
    const UChar32 title = u_totitle(first);
    char bytes[U8_MAX_LENGTH];
    int32_t length = 0;
    UBool failed = false;
    U8_APPEND(bytes, length, U8_MAX_LENGTH, title, failed);
    if (title != first && !failed)
      out.replace(0, static_cast<size_t>(next), bytes, static_cast<size_t>(length));
  }
  out.push_back('.');
  return out;
}

void reply(const app::App& app, Response& res, const util::Status& err) {
  if (err) {
    util::JsonWriter w;
    w.beginObject().key("error").value(errorSentence(err->text)).endObject();
    res.status = 400;
    res.setContent(w.str() + "\n", "application/json");
    return;
  }
  res.status = 200;
  res.setContent(app::stateJson(app.Snapshot()) + "\n", "application/json");
}

Handler guard(std::shared_ptr<app::App> app, Handler inner) {
  return [app = std::move(app), inner = std::move(inner)](const Request& req, Response& res) {
    if (!admitted(*app, req)) {
      plainText(res, 403, "open the encoder from its own window");
      return;
    }
    inner(req, res);
    res.setHeader("Cache-Control", "no-store");
    res.tokenShown = true;
  };
}

std::vector<Route> pageRoutes(const std::shared_ptr<app::App>& app) {
  std::vector<Route> routes;
  routes.push_back({"GET", "/", pageRoute, Pace::Prompt});
  routes.push_back({"GET", "/api/state",
                    [a = app.get()](const Request&, Response& res) { reply(*a, res, std::nullopt); },
                    Pace::Prompt});
  for (auto& r : actionRoutes(app)) routes.push_back(std::move(r));
  routes.push_back({"GET", "/preview.jpg",
                    [a = app.get()](const Request&, Response& res) { pictureRoute(*a, res); }, Pace::Prompt});
  return routes;
}

std::unique_ptr<Server> handler(std::shared_ptr<app::App> app) {
  auto srv = std::make_unique<Server>();
  for (auto& r : pageRoutes(app)) {
    r.handle = guard(app, std::move(r.handle));
    srv->addRoute(std::move(r));
  }
  // A second start's challenge (app/instance_proof.h): unguarded, as the
  // asking start does not send the token.
  srv->addRoute({"GET", std::string(app::kInstancePath),
                 [a = app.get()](const Request& req, Response& res) {
                   const auto proof = app::instanceProof(a->uiToken, formField(req, app::kChallengeField));
                   res.setHeader("Cache-Control", "no-store");
                   plainText(res, proof ? 200 : 400,
                             proof.value_or("a challenge of 32 hexadecimal characters is needed"));
                 },
                 Pace::Prompt});
  return srv;
}

}  // namespace web
