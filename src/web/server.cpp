#include "web/server.h"

namespace web {

extern const unsigned char kPageBytes[];
extern const std::size_t kPageSize;

std::unique_ptr<httplib::Server> handler(std::shared_ptr<app::App> app) {
  auto srv = std::make_unique<httplib::Server>();
  srv->Get("/", [app](const httplib::Request&, httplib::Response& res) {
    res.set_content(reinterpret_cast<const char*>(kPageBytes), kPageSize, "text/html; charset=utf-8");
  });
  return srv;
}

}  // namespace web
