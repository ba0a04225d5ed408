#pragma once
// The local HTTP interface: the router with its eight guarded routes.

#include <memory>

#include <httplib.h>

#include "app/app.h"

namespace web {

// The request router with every route behind the guard, ready to be bound to
// a loopback port and served. The server reads request headers for at most
// 10 s and runs requests side by side.
std::unique_ptr<httplib::Server> handler(std::shared_ptr<app::App> app);

}  // namespace web
