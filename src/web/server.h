#pragma once
// The local HTTP interface: the server with its eight guarded routes, the
// access guard and the JSON answers.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "util/result.h"
#include "web/http.h"

namespace web {

// Where a route's handler runs. Prompt handlers run on the server's one
// connection thread and must never wait (they may take App::mu, which no
// one holds across a wait); Slow handlers get a thread of their own for each
// request, so that an action that waits for a site or a run holds up nothing.
enum class Pace { Prompt, Slow };

// One route: a method and an exact path, with its handler. A GET route
// answers HEAD too, without the body.
struct Route {
  std::string method;
  std::string path;
  Handler handle;
  Pace pace = Pace::Slow;
};

// The local interface's HTTP server, on Boost.Beast. One thread (the one in
// serve()) reads every connection and writes every answer; the handlers of
// Slow routes run on threads of their own.
//
// A request must arrive whole, head and body, within kRequestTime of the
// connection's accept or of the end of its previous answer; a connection that
// misses it is closed without an answer, as is one whose head exceeds
// kMaxHead bytes. So a silent keep-alive connection ends after kRequestTime
// too. A body longer than kMaxBody is refused with 413. At most
// kMaxConnections are open: beyond that, of the connections that wait for
// request bytes (a head, or the rest of a body), the one waiting since the
// earliest time is closed, of those that never showed the page token first.
// One whose request is being handled or answered is never closed for
// another; a new connection that finds all of them so is closed at once.
// A 403 ends its connection. Answers are whole (a Range header is not
// heeded) and each carries the framing and content policies.
//
// Routes are added before serve(); listenLoopback, serve and the destructor
// are called by one task; stop() and openConnections() from any thread.
class Server {
 public:
  static constexpr std::chrono::seconds kRequestTime{10};
  static constexpr std::size_t kMaxHead = 64 * 1024;
  static constexpr std::size_t kMaxConnections = 96;
  // Requests on one connection, the longest body, and how long the writing
  // of one answer may take.
  static constexpr std::size_t kKeepAliveRequests = 10000;
  static constexpr std::size_t kMaxBody = 1 << 20;
  static constexpr std::chrono::seconds kWriteTime{5};

  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on 127.0.0.1:`port` (0: a port that the system chooses) on a
  // close-on-exec socket with SO_REUSEADDR only (never SO_REUSEPORT: a port
  // on which another socket listens is taken, also when that socket is
  // another encoder's), replacing any socket that it listened on before.
  // Gives the port listened on, or an error that names the system's reason,
  // such as "listen tcp 127.0.0.1:17817: address already in use".
  util::Result<int> listenLoopback(int port);

  // Adds a route; routes are matched by their exact method and path.
  void addRoute(Route route);

  // Serves the socket of listenLoopback on the calling thread until stop():
  // then returns once every answer under way has been written. Returns at
  // once when nothing listens or stop() came first.
  void serve();

  // Ends serve(): no connection is accepted any more, those that wait for a
  // request are closed at once, the others after their answer.
  void stop();

  // The connections open now.
  std::size_t openConnections() const;

  struct Serving;  // the connections' side (connections.cpp)

 private:
  std::vector<Route> routes_;
  std::unique_ptr<Serving> serving_;
};

// The server with every route behind the guard, ready to listen and serve.
// The page, the state and the picture are Prompt routes; the actions Slow.
std::unique_ptr<Server> handler(std::shared_ptr<app::App> app);

// `inner` behind the access guard: a request is admitted only when its Host is
// "127.0.0.1" or "localhost" with a port, no browser says that another page
// sent it (an Origin other than the page's own, a Sec-Fetch-Site of
// "cross-site" or "same-site"), and it carries the page token (header
// "X-Token", else for GET and HEAD the query field "k"); admitted answers
// carry "Cache-Control: no-store" and tokenShown, others are refused with 403.
Handler guard(std::shared_ptr<app::App> app, Handler inner);

// Writes the answer of a state or action route: without an error the State
// (200), with one 400 and {"error": errorSentence(text)}; JSON plus a line end.
void reply(const app::App& app, Response& res, const util::Status& err);

// The error text as the user reads it: its first letter in title case (any
// script: "échec" gives "Échec"; a first byte that is not valid UTF-8 stays),
// a full stop appended (always, even after one).
std::string errorSentence(std::string_view text);

}  // namespace web
