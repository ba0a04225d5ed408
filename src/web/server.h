#pragma once
// The local HTTP interface: the router with its eight guarded routes, the
// access guard and the JSON answers.

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "app/app.h"
#include "util/result.h"
#include "web/library_seam.h"

namespace web {

class ConnectionTable;

// The local interface's HTTP server. Sockets that it binds itself are never
// SO_REUSEPORT (cpp-httplib's default): a port on which another socket
// listens is taken, also when that socket is another encoder's.
//
// Each connection has a thread of its own, and a request must arrive whole,
// head and body, within kRequestTime of the connection's accept or of the
// end of its previous answer; a connection that misses it is closed without
// an answer, as is one whose head exceeds kMaxHead bytes. So a silent
// keep-alive connection ends after kRequestTime too. At most kMaxConnections
// are open: beyond that, of the connections that wait for request bytes (a
// head, or the rest of a body), the one waiting since the earliest time is
// closed. One whose request is being handled or answered is never closed for
// another; a new connection that finds all of them so is closed at once.
class Server : public LibraryServer {
 public:
  static constexpr std::chrono::seconds kRequestTime{10};
  static constexpr std::size_t kMaxHead = 64 * 1024;
  static constexpr std::size_t kMaxConnections = 96;
  // Requests on one connection, the longest body read, and how long a write
  // of an answer may wait (the library's default). The constructor sets them
  // on the library, and the connections keep to them too.
  static constexpr std::size_t kKeepAliveRequests = 10000;
  static constexpr std::size_t kMaxBody = 1 << 20;
  static constexpr std::chrono::seconds kWriteTime{5};

  Server();
  ~Server() override;
  // Listens on 127.0.0.1:`port` (0: a port that the system chooses) on a
  // close-on-exec socket with SO_REUSEADDR only, replacing any socket that
  // it listened on before; serve it with listen_after_bind(). Gives the port
  // listened on, or an error that names the system's reason, such as
  // "listen tcp 127.0.0.1:17817: address already in use".
  util::Result<int> listenLoopback(int port);

  // The connections open now.
  std::size_t openConnections() const;

 private:
  bool serveConnection(socket_t sock) override;  // connections.cpp

  std::unique_ptr<ConnectionTable> connections_;
};

// The request router with every route behind the guard, ready to be bound to
// a loopback port and served. The server runs connections and requests side
// by side, so that idle keep-alive connections and slow actions never hold up
// the state route.
std::unique_ptr<Server> handler(std::shared_ptr<app::App> app);

// `inner` behind the access guard: a request is admitted only when its Host is
// "127.0.0.1" or "localhost" with a port and it carries the page token (header
// "X-Token", else query field "k"); admitted answers carry "Cache-Control:
// no-store", others are refused with 403.
httplib::Server::Handler guard(std::shared_ptr<app::App> app, httplib::Server::Handler inner);

// Writes the answer of a state or action route: without an error the State
// (200), with one 400 and {"error": errorSentence(text)}; JSON plus a line end.
void reply(const app::App& app, httplib::Response& res, const util::Status& err);

// The error text as the user reads it: its first letter in title case (any
// script: "échec" gives "Échec"; a first byte that is not valid UTF-8 stays),
// a full stop appended (always, even after one).
std::string errorSentence(std::string_view text);

}  // namespace web
