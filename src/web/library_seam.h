#pragma once
// The one place where the local interface reaches past the public interface
// of the HTTP library (Debian's cpp-httplib 0.11.4). Each use below names the
// library's internal that it touches and why the library offers no public way
// to do the same; everything else in src/web keeps to the public interface.
// A new version of the library is checked against this file alone.
//
// The internals used:
//   - httplib::Server::process_and_close_socket (private virtual): overridden,
//     so that each accepted connection is served by our own loop
//     (serveConnection). The library's own loop limits each read alone (its
//     read timeout), not the whole request, refuses methods that it does not
//     know before any handler sees them, and keeps no table of the open
//     connections; no public setting or handler reaches an accepted socket.
//   - httplib::Server::process_request (protected): reads and answers one
//     request on a stream of ours with the library's parsing, routing,
//     handlers and answer writing (answerRequest). It is the only way to run
//     the library's request handling on a stream of our own, and its setup
//     callback the only point at which the library lets a request be changed
//     before it is routed (every public handler gets it const, after the
//     Range header has become ranges and before the body is read).
//   - httplib::Server::svr_sock_ (protected): the socket served. Exchanged to
//     serve a socket that we made (listenOn), as bind_to_port makes its own,
//     with a backlog of five, reports a failure without its reason and leaves
//     a socket that it bound before open. Read to widen the backlog of a socket
//     that the library bound (widenBacklog), and to end a connection's
//     requests once the server stops (listening): stop() clears it at once,
//     while is_running() stays true until every connection has ended.
// Another version of the library fails the build here (the version check
// below) until this file has been checked against it; an internal that
// changed its form or went fails it too (the override is final, and the
// names are used here alone).

#include <httplib.h>

#include <functional>
#include <string_view>

#include "util/fd.h"

namespace web {

static_assert(std::string_view(CPPHTTPLIB_VERSION) == "0.11.4",
              "cpp-httplib is not the version that web/library_seam.h was checked against: re-check "
              "process_and_close_socket, process_request and svr_sock_ there, and whether the new version "
              "offers a public way for any of them, then name the version here");

// The library's server with the internals above behind names of ours.
class LibraryServer : public httplib::Server {
 protected:
  // Serves one accepted connection (on a task of the server's task queue)
  // and closes it. The library calls it for every connection it accepts.
  virtual bool serveConnection(socket_t sock) = 0;

  // Reads one request from `strm` and answers it, with the library's routing
  // and handlers. `onHead` gets the request once its head is read, before it
  // is routed and its body read. `last`: the answer closes the connection;
  // `closing` is set when the request asks for it to close. False when the
  // connection ended or the answer could not be written.
  bool answerRequest(httplib::Stream& strm, bool last, bool& closing,
                     const std::function<void(httplib::Request&)>& onHead);

  // True while the server has a socket to serve: from a bind or listenOn
  // until stop().
  bool listening() const;

  // Serves `sock`, a socket that listens, from now on; a socket served
  // before is closed.
  void listenOn(util::Fd sock);

  // Lets `backlog` connections wait for their accept on the socket served.
  void widenBacklog(int backlog);

 private:
  bool process_and_close_socket(socket_t sock) final;
};

}  // namespace web
