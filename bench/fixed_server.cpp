// The page's server's own ceiling: the encoder's HTTP server (web::Server,
// with its connection settings) with one route that answers every GET of
// /api/state with a fixed JSON body of a given size and does nothing else:
// no guard, no App.
//
//   fixed_server <body bytes>
//
// Prints its port on the first line of standard output, then serves until
// it is ended by a signal.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "web/server.h"

int main(int argc, char** argv) {
  const long size = argc > 1 ? std::atol(argv[1]) : 400;
  std::string body = "{\"x\":\"";
  while (static_cast<long>(body.size()) < size - 2) body += 'x';
  body += "\"}";
  web::Server srv;
  srv.addRoute(
      {"GET", "/api/state",
       [&body](const web::Request&, web::Response& res) { res.setContent(body, "application/json"); },
       web::Pace::Prompt});
  auto port = srv.listenLoopback(0);
  if (!port) {
    std::fprintf(stderr, "%s\n", port.error().text.c_str());
    return 1;
  }
  std::printf("%d\n", *port);
  std::fflush(stdout);
  srv.serve();
  return 0;
}
