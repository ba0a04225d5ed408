// The five action routes of the control page.

#include <optional>

#include "app/run_state.h"
#include "engine/control.h"
#include "media/device_list.h"
#include "site/api.h"
#include "site/pair.h"
#include "util/text.h"
#include "util/url.h"
#include "web/routes.h"
#include "web/server.h"

namespace web {

namespace {

// True when the body is declared a URL-encoded form (parameters such as a
// character set may follow the media type).
bool formBody(const Request& req) {
  const std::string type = req.header("Content-Type");
  const std::string_view media = util::trimSpace(std::string_view(type).substr(0, type.find(';')));
  return util::toLower(media) == "application/x-www-form-urlencoded";
}

// A form field as formField reads it; nullopt when the request gives no such
// field (or cannot be read).
std::optional<std::string> givenField(const Request& req, std::string_view name) {
  if (formBody(req)) {
    if (auto v = util::formValue(util::parseForm(req.body), name)) return v;
  }
  return util::formValue(util::parseForm(rawQuery(req)), name);
}

}  // namespace

std::string_view rawQuery(const Request& req) {
  const std::string_view target = req.target;
  const size_t q = target.find('?');
  return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

std::string formField(const Request& req, std::string_view name) {
  return givenField(req, name).value_or("");
}

std::vector<Route> actionRoutes(const std::shared_ptr<app::App>& app) {
  // The routes hold no lock: the operations take the App's mutex themselves.
  app::App* a = app.get();
  return {
      {"POST", "/api/pair",
       [a](const Request& req, Response& res) {
         util::Status err = site::Pair(*a, formField(req, "server"), formField(req, "code"));
         // Wait for the site's configuration, so that the answer already holds
         // the watch address and the site's name; its outcome is not ours.
         if (!err) (void)site::fetchConfig(*a);
         reply(*a, res, err);
       },
       Pace::Slow},
      {"POST", "/api/unpair", [a](const Request&, Response& res) { reply(*a, res, site::Unpair(*a)); },
       Pace::Slow},
      {"POST", "/api/rescan",
       [a](const Request&, Response& res) {
         media::Rescan(*a);
         reply(*a, res, std::nullopt);
       },
       Pace::Slow},
      {"POST", "/api/start",
       [a](const Request& req, Response& res) {
         // A choice is on only when given as "1" ("true" and "on" are off).
         const bool backup = formField(req, "backup") == "1";
         const bool extra = formField(req, "extra") == "1";
         const std::optional<app::Mode> mode = app::parseMode(formField(req, "mode"));
         if (!mode) {
           reply(*a, res, util::Error(engine::kUnknownMode));
           return;
         }
         // A start without "adapt" (from a page or script that does not know
         // the choice) keeps the stored one.
         std::optional<bool> adapt;
         if (const auto field = givenField(req, "adapt")) adapt = *field == "1";
         util::Status err = engine::Start(*a, *mode, formField(req, "cam"), formField(req, "mic"),
                                          formField(req, "quality"), backup, extra, adapt);
         reply(*a, res, err);
       },
       Pace::Slow},
      {"POST", "/api/stop",
       [a](const Request&, Response& res) {
         a->Stop();
         reply(*a, res, std::nullopt);
       },
       Pace::Slow},
  };
}

}  // namespace web
