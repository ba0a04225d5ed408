#pragma once
// One connection's requests and answers apart from its socket: the parser of
// each request with the server's limits, where its head and body lead, and
// the answer to write. The connections (connections.cpp) read and write for
// it; the fuzz target of whole requests feeds it bytes.

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/http.h"
#include "web/server.h"

namespace web {

// What the connection does next.
enum class Next {
  ReadBody,      // read the rest of the request into parser()
  ContinueBody,  // write kContinue, then read the body
  Handle,        // run route() on request() (runRoute) and hand its answer to answer(), then Write
  Write,         // write out()
  Close,         // close without an answer
};

// The steps of one connection, one request after the other: begin(), a read
// of the head, headRead(), perhaps a read of the body and bodyRead(), perhaps
// Handle, then out() and its write. One task at a time.
class Exchange {
 public:
  using Parser = boost::beast::http::request_parser<boost::beast::http::string_body>;
  using Answer = boost::beast::http::response<boost::beast::http::string_body>;

  // Written before the body of a request that asks whether to send it.
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

  explicit Exchange(const std::vector<Route>& routes) : routes_(routes) {}

  // A new request: its parser, with the server's limits.
  Parser& begin();
  Parser& parser() { return *parser_; }

  // The head's read ended with `ec`: where the request goes.
  Next headRead(boost::beast::error_code ec);
  // The body's read ended with `ec`: where the request goes.
  Next bodyRead(boost::beast::error_code ec);

  // After Handle: the route, and the request as it reads it (its body moved
  // out of the parser).
  const Route& route() const { return *route_; }
  Request request();
  // The route's answer.
  void answer(Response res);

  // The answer to write, with the fields of every answer. `closing`: the
  // connection ends after it, whatever the request asked.
  Answer& out(bool closing);
  // After out(): the connection goes on to its next request.
  bool keep() const { return keep_; }
  // Some request of this connection carried the page token.
  bool trusted() const { return trusted_; }

 private:
  Next whole();
  Next own(Response res);  // an answer of the server's own, after which the connection ends

  const std::vector<Route>& routes_;
  std::optional<Parser> parser_;
  std::string method_;
  const Route* route_ = nullptr;
  Response pending_;       // the answer to write
  bool keepAfter_ = true;  // the request lets the connection go on after its answer
  bool keep_ = false;      // the answer written last does
  bool trusted_ = false;
  std::size_t requests_ = 0;
  std::optional<Answer> out_;
};

// Runs `route` on `req`: a handler that throws is answered 500.
void runRoute(const Route& route, const Request& req, Response& res);

// The Content-Security-Policy of every answer: this origin only, the page's
// own inline script and style by their hashes, pictures from this origin
// (and data: for the page's drawn icon), and no framing.
const std::string& securityPolicy();

}  // namespace web
