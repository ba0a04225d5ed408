#pragma once
// Pieces of the local interface shared by its source files.

#include <httplib.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"

namespace web {

// One route: a method and an exact path, with its handler (before the guard).
struct Route {
  std::string method;
  std::string path;
  httplib::Server::Handler handle;
};

// The five POST routes that carry out the page's actions, in the order they
// are registered: pair, unpair, rescan, start, stop.
std::vector<Route> actionRoutes(const std::shared_ptr<app::App>& app);

// A form field of the request: from the URL-encoded body when it has the
// field, else from the address's query; the first value counts; "" when
// missing or when neither can be read.
std::string formField(const httplib::Request& req, std::string_view name);

// The query part of the request's address, as sent ("" when none).
std::string_view rawQuery(const httplib::Request& req);

}  // namespace web
