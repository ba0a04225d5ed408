#pragma once
// Pieces of the local interface shared by its source files.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "web/http.h"
#include "web/server.h"

namespace web {

// The page's eight routes before the guard: the page, the state, the five
// actions (actionRoutes) and the picture.
std::vector<Route> pageRoutes(const std::shared_ptr<app::App>& app);

// The five POST routes that carry out the page's actions, in the order they
// are registered: pair, unpair, rescan, start, stop.
std::vector<Route> actionRoutes(const std::shared_ptr<app::App>& app);

// The route that takes `method` on `path` (HEAD goes to a GET route), or
// nullptr; then `miss` holds the router's own answer: 405 with the methods
// allowed when the path has a route, else 404.
const Route* findRoute(const std::vector<Route>& routes, std::string_view method, std::string_view path,
                       Response& miss);

// A plain-text answer of `status` with `text` and a line end; it carries
// nosniff so that a browser never reads it as anything else.
void plainText(Response& res, int status, const std::string& text);

// A form field of the request: from the URL-encoded body when it has the
// field, else from the address's query; the first value counts; "" when
// missing or when neither can be read.
std::string formField(const Request& req, std::string_view name);

// The query part of the request's address, as sent ("" when none).
std::string_view rawQuery(const Request& req);

}  // namespace web
