#include "web/exchange.h"

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <cstdint>
#include <exception>
#include <limits>
#include <utility>

#include "util/text.h"
#include "web/routes.h"

namespace web {

// The page's inline script and style, hashed at build time (page_asset.cpp).
extern const char kPageScriptHashes[];
extern const char kPageStyleHashes[];

namespace {

namespace beast = boost::beast;
namespace http = beast::http;

std::string text(beast::string_view s) { return std::string(s.data(), s.size()); }
beast::string_view view(std::string_view s) { return beast::string_view(s.data(), s.size()); }

// The value of a hexadecimal digit, or -1.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The target's path, before its query, with each %XX decoded (a "%" without
// two hexadecimal digits stays as it is, and "+" is a plus in a path).
std::string pathOf(std::string_view target) {
  target = target.substr(0, target.find('?'));
  std::string out;
  out.reserve(target.size());
  for (size_t i = 0; i < target.size(); i++) {
    if (target[i] == '%' && i + 2 < target.size() && hexValue(target[i + 1]) >= 0 &&
        hexValue(target[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(target[i + 1]) * 16 + hexValue(target[i + 2])));
      i += 2;
    } else {
      out.push_back(target[i]);
    }
  }
  return out;
}

// Methods whose requests carry content: their bodies are read in any
// framing. Another method's body (a GET's, a PROPFIND's) is read only when
// one Content-Length gives its size.
bool bodyMethod(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

// A read that ended on the stream, its time or a head beyond its limit, as
// against a request that HTTP cannot read.
bool unanswerable(beast::error_code ec) {
  if (ec.category() != http::make_error_code(http::error::bad_method).category()) return true;
  return ec == http::error::end_of_stream || ec == http::error::partial_message ||
         ec == http::error::header_limit || ec == http::error::buffer_overflow;
}

}  // namespace

const std::string& securityPolicy() {
  static const std::string policy = std::string("default-src 'self'; script-src ") + kPageScriptHashes +
                                    "; style-src " + kPageStyleHashes +
                                    "; img-src 'self' data:; frame-ancestors 'none'; base-uri 'none'; "
                                    "form-action 'none'";
  return policy;
}

void runRoute(const Route& route, const Request& req, Response& res) {
  try {
    route.handle(req, res);
  } catch (const std::exception&) {
    res = Response{};
    plainText(res, 500, "Internal Server Error");
  }
}

Exchange::Parser& Exchange::begin() {
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(Server::kMaxHead));
  // The body's size is judged once its route is known (headRead).
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  method_.clear();
  route_ = nullptr;
  pending_ = Response{};
  keepAfter_ = true;
  return *parser_;
}

Next Exchange::own(Response res) {
  pending_ = std::move(res);
  keepAfter_ = false;
  return Next::Write;
}

Next Exchange::headRead(beast::error_code ec) {
  if (ec) {
    if (unanswerable(ec)) return Next::Close;
    Response bad;
    bad.status = 400;
    return own(std::move(bad));
  }
  const auto& head = parser_->get();
  method_ = text(head.method_string());
  route_ = findRoute(routes_, method_, pathOf(text(head.target())), pending_);
  // A request framed by two Content-Length fields (of one value, or the
  // parser would have refused it) may be framed otherwise by a proxy on its
  // way: its connection ends after the answer.
  const bool lengthTwice = head.count(http::field::content_length) > 1;
  keepAfter_ = !lengthTwice;
  const auto length = parser_->content_length();
  const bool tooLong = length && *length > Server::kMaxBody;
  if (route_ && tooLong) {
    Response large;
    plainText(large, 413, "Payload Too Large");
    return own(std::move(large));
  }
  // A body that is not read cannot be read past: the router's answer goes
  // out at once and the connection ends after it.
  if (!route_ && (tooLong || (parser_->chunked() && !bodyMethod(method_)) || lengthTwice)) {
    return own(std::move(pending_));
  }
  if (parser_->is_done()) return whole();
  parser_->body_limit(Server::kMaxBody);
  if (util::toLower(text(head[http::field::expect])) == "100-continue" && head.version() >= 11) {
    return Next::ContinueBody;
  }
  return Next::ReadBody;
}

Next Exchange::bodyRead(beast::error_code ec) {
  if (ec == http::error::body_limit) {
    if (!route_) return own(std::move(pending_));
    Response large;
    plainText(large, 413, "Payload Too Large");
    return own(std::move(large));
  }
  if (ec) return headRead(ec);
  return whole();
}

Next Exchange::whole() { return route_ ? Next::Handle : Next::Write; }

Request Exchange::request() {
  auto& m = parser_->get();
  Request req;
  req.method = method_;
  req.target = text(m.target());
  req.path = pathOf(req.target);
  for (const auto& f : m) req.headers.emplace_back(text(f.name_string()), text(f.value()));
  req.body = std::move(m.body());
  return req;
}

void Exchange::answer(Response res) {
  trusted_ = trusted_ || res.tokenShown;
  pending_ = std::move(res);
}

Exchange::Answer& Exchange::out(bool closing) {
  Response& res = pending_;
  // A refused request ends its connection: what else it sends is not read.
  keep_ = keepAfter_ && !closing && res.status != 403 && parser_->keep_alive() &&
          ++requests_ < Server::kKeepAliveRequests;
  res.setHeader("Content-Length", std::to_string(res.body.size()));
  if (keep_) {
    res.setHeader("Keep-Alive",
                  util::format("timeout=%lld, max=%zu", static_cast<long long>(Server::kRequestTime.count()),
                               Server::kKeepAliveRequests));
  } else {
    res.setHeader("Connection", "close");
  }
  res.setHeader("X-Frame-Options", "DENY");
  res.setHeader("Content-Security-Policy", securityPolicy());
  res.setHeader("X-Content-Type-Options", "nosniff");
  out_.emplace();
  out_->version(11);
  out_->result(static_cast<unsigned>(res.status));
  for (const auto& [name, value] : res.headers) out_->insert(view(name), view(value));
  // A HEAD answer has the fields of the whole answer and no body.
  if (method_ != "HEAD") out_->body() = std::move(res.body);
  return *out_;
}

}  // namespace web
