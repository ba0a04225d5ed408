// Local HTTP requests as a whole: raw bytes, as any local program could send
// them on one connection, go through the steps that each of the server's
// connections runs (the parser with its limits, the router, the guard and
// the routes, the answer with its fields), read from and written to memory.
// Every answer is one HTTP answer with its Content-Length and the fields of
// every answer; a route's 200 goes only to a request that names the loopback
// host and carries the page token (in X-Token, or for GET and HEAD in the
// address) and no other page's origin; a 403 ends the connection. The
// actions stand in for themselves (they would start FFmpeg or ask a site):
// each reads its form fields and answers the state.

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "fuzz_check.h"
#include "util/text.h"
#include "web/exchange.h"
#include "web/routes.h"
#include "web/server.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

// One connection's bytes: the client's to be read, and what the server wrote.
class Wire {
 public:
  explicit Wire(std::string_view in) : in_(in) {}

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    const std::size_t n = asio::buffer_copy(buffers, asio::buffer(in_.data(), in_.size()));
    in_.remove_prefix(n);
    ec = n == 0 ? beast::error_code(asio::error::eof) : beast::error_code();
    return n;
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    beast::error_code ignored;
    return read_some(buffers, ignored);
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, beast::error_code& ec) {
    ec = {};
    const std::size_t n = asio::buffer_size(buffers);
    const std::size_t had = out.size();
    out.resize(had + n);
    asio::buffer_copy(asio::buffer(&out[had], n), buffers);
    return n;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    beast::error_code ignored;
    return write_some(buffers, ignored);
  }

  std::string out;

 private:
  std::string_view in_;
};

// What the guard must have seen for a route to answer 200.
bool admissible(const web::Request& req) {
  if (req.headerCount("Host") != 1) return false;
  const std::string host = req.header("Host");
  if (!util::startsWith(host, "127.0.0.1:") && !util::startsWith(host, "localhost:")) return false;
  for (const auto& [name, value] : req.headers) {
    const std::string n = util::toLower(name);
    const std::string v = util::toLower(util::trimSpace(value));
    if (n == "sec-fetch-site" && (v == "cross-site" || v == "same-site")) return false;
    if (n == "origin" && v != "http://127.0.0.1" + host.substr(host.rfind(':')) &&
        v != "http://localhost" + host.substr(host.rfind(':'))) {
      return false;
    }
  }
  const std::string offered = req.header("X-Token");
  if (offered == kToken) return true;
  return offered.empty() && (req.method == "GET" || req.method == "HEAD") &&
         req.target.find(std::string("k=") + kToken) != std::string::npos;
}

const std::vector<web::Route>& routes() {
  static const std::vector<web::Route> all = [] {
    auto a = std::make_shared<app::App>();
    a->uiToken = kToken;
    std::vector<web::Route> rs = web::pageRoutes(a);
    for (auto& r : rs) {
      if (r.pace == web::Pace::Slow) {
        r.handle = [a](const web::Request& req, web::Response& res) {
          for (const char* name :
               {"mode", "cam", "mic", "quality", "backup", "extra", "adapt", "server", "code"}) {
            (void)web::formField(req, name);
          }
          web::reply(*a, res, std::nullopt);
        };
      }
      r.handle = web::guard(a, std::move(r.handle));
    }
    return rs;
  }();
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Wire wire(fuzz::asText(data, size));
  beast::flat_buffer buffer;
  web::Exchange exchange(routes());
  for (int turn = 0; turn < 64; turn++) {
    beast::error_code ec;
    http::read_header(wire, buffer, exchange.begin(), ec);
    web::Next next = exchange.headRead(ec);
    if (next == web::Next::ContinueBody) {
      wire.out.append(web::Exchange::kContinue);
      next = web::Next::ReadBody;
    }
    if (next == web::Next::ReadBody) {
      http::read(wire, buffer, exchange.parser(), ec);
      next = exchange.bodyRead(ec);
    }
    if (next == web::Next::Close) break;
    FUZZ_CHECK(next == web::Next::Handle || next == web::Next::Write);
    bool admitted = false;
    const bool head =
        exchange.parser().is_header_done() && exchange.parser().get().method() == http::verb::head;
    if (next == web::Next::Handle) {
      const web::Request req = exchange.request();
      admitted = admissible(req);
      web::Response res;
      web::runRoute(exchange.route(), req, res);
      exchange.answer(std::move(res));
    }
    auto& answer = exchange.out(false);
    const unsigned status = answer.result_int();
    FUZZ_CHECK(status != 200 || admitted);
    FUZZ_CHECK(status != 403 || !exchange.keep());
    FUZZ_CHECK(answer["X-Frame-Options"] == "DENY");
    FUZZ_CHECK(answer["Content-Security-Policy"] == web::securityPolicy());
    FUZZ_CHECK(answer["X-Content-Type-Options"] == "nosniff");

    // What goes out reads back as one answer with its whole body.
    wire.out.clear();
    http::write(wire, answer, ec);
    FUZZ_CHECK(!ec);
    http::response_parser<http::string_body> back;
    back.skip(head);
    back.eager(true);
    std::size_t used = 0;
    while (!ec && !back.is_done() && used < wire.out.size()) {
      used += back.put(asio::buffer(wire.out.data() + used, wire.out.size() - used), ec);
    }
    FUZZ_CHECK(!ec && back.is_done() && used == wire.out.size());
    FUZZ_CHECK(back.get().result_int() == status);
    if (!exchange.keep()) break;
  }
  return 0;
}
