// The HTTP library's own ceiling: a server on the same library that answers
// every GET with a fixed JSON body of a given size and does nothing else.
//
//   fixed_server <body bytes>
//
// Prints its port on the first line of standard output, then serves until
// it is ended by a signal.

#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const long size = argc > 1 ? std::atol(argv[1]) : 400;
  std::string body = "{\"x\":\"";
  while (static_cast<long>(body.size()) < size - 2) body += 'x';
  body += "\"}";
  httplib::Server srv;
  // The connection settings of the encoder's server: no delay (without it
  // each answer waits for the peer's delayed acknowledgement) and long
  // keep-alive (the library's default closes a connection after 5 requests).
  srv.set_tcp_nodelay(true);
  srv.set_keep_alive_max_count(10000);
  srv.set_keep_alive_timeout(10);
  srv.Get("/api/state", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/json");
  });
  const int port = srv.bind_to_any_port("127.0.0.1");
  if (port <= 0) return 1;
  std::printf("%d\n", port);
  std::fflush(stdout);
  return srv.listen_after_bind() ? 0 : 1;
}
