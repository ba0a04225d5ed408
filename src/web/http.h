#pragma once
// The local interface's own request and answer, as its routes and its guard
// see them: what the HTTP parser read, and what the server writes back.

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web {

// Orders header names as HTTP compares them: without regard to ASCII case.
struct NameLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};

// A request whose head and body have arrived whole. Plain data: one task at
// a time.
struct Request {
  std::string method;                                        // as sent ("GET", "PROPFIND")
  std::string target;                                        // as sent, with its query
  std::string path;                                          // the target up to its query, %XX decoded
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  std::string body;

  // How many header fields are named `name` (in any case).
  std::size_t headerCount(std::string_view name) const;
  // The value of the first header field named `name`; "" when none is.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const { return headerCount(name) > 0; }
};

// An answer: its status, header fields and whole body. The server adds
// Content-Length and the connection's own fields, and writes the fields in
// the order of their names. Plain data: one task at a time.
struct Response {
  int status = 200;
  std::multimap<std::string, std::string, NameLess> headers;
  std::string body;
  // The request carried the page token (the guard sets it): its connection
  // is among the last to be closed when too many are open.
  bool tokenShown = false;

  // Sets the header `name` to `value`, in place of any value it had.
  void setHeader(const std::string& name, const std::string& value);
  // The value of the header `name`; "" when it has none.
  std::string header(std::string_view name) const;
  // Sets the body and its Content-Type.
  void setContent(std::string content, const std::string& type);
};

// A route's handler: reads the request and fills the answer.
using Handler = std::function<void(const Request&, Response&)>;

}  // namespace web
