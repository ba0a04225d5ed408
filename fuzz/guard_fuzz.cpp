// The access guard's Host splitting and token check: a request gets through
// only with one Host header naming 127.0.0.1 or localhost with a port
// (nothing else on the line), and exactly the page token; every other request
// is answered 403 without reaching the route.

#include <memory>

#include "app/app.h"
#include "fuzz_check.h"
#include "util/text.h"
#include "web/server.h"

namespace {

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

bool admissibleHost(std::string_view host) {
  std::string_view port;
  if (util::startsWith(host, "127.0.0.1:")) {
    port = host.substr(10);
  } else if (util::startsWith(host, "localhost:")) {
    port = host.substr(10);
  } else {
    return false;
  }
  return port.find_first_of(":[]") == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::shared_ptr<app::App> a = [] {
    auto made = std::make_shared<app::App>();
    made->uiToken = kToken;
    return made;
  }();
  bool reached = false;
  static web::Handler inner;
  inner = [&reached](const web::Request&, web::Response& res) {
    reached = true;
    res.status = 200;
  };
  static const web::Handler guarded =
      web::guard(a, [](const web::Request& req, web::Response& res) { inner(req, res); });

  fuzz::Pieces in(data, size);
  const std::uint8_t how = in.byte();
  const std::string host = in.text();
  const std::string token = (how & 1) ? std::string(kToken) : in.text();
  const std::string query = in.text();

  web::Request req;
  req.method = "GET";
  req.path = "/api/state";
  req.target = "/api/state" + query;
  req.headers.emplace_back("Host", host);
  if (how & 2) req.headers.emplace_back((how & 16) ? "host" : "Host", in.text());
  if (!token.empty()) req.headers.emplace_back("X-Token", token);
  web::Response res;
  guarded(req, res);

  if (reached) {
    FUZZ_CHECK(req.headerCount("Host") == 1);
    FUZZ_CHECK(admissibleHost(host));
    FUZZ_CHECK(token == kToken || (token.empty() && query.find(kToken) != std::string::npos));
    FUZZ_CHECK(res.header("Cache-Control") == "no-store");
  } else {
    FUZZ_CHECK(res.status == 403);
  }
  // The right Host and token always get through.
  if ((how & 4) && (how & 1) && !(how & 2)) {
    web::Request ok;
    ok.method = "GET";
    ok.path = "/api/state";
    ok.target = "/api/state";
    ok.headers.emplace_back("Host", (how & 8 ? "localhost:" : "127.0.0.1:") + std::to_string(size));
    ok.headers.emplace_back("X-Token", kToken);
    web::Response okRes;
    reached = false;
    guarded(ok, okRes);
    FUZZ_CHECK(reached);
  }
  return 0;
}
