// The local page's HTTP server beside the libraries that it could have been
// built on: how promptly each answers the page's state poll while slow
// clients hold connections, and what each lets the page's server do.
//
//   local_server_bench [seconds] [slow clients]
//
// Each candidate serves GET /api/state on a loopback port of its own, set up
// as close to the page's needs as its public interface allows:
//   beast    the encoder's own server (web::handler, Boost.Beast): the real
//            state route behind the guard;
//   httplib  cpp-httplib's Server with public settings alone: a 10 s read
//            time, a 1 MiB body, keep-alive; once with its default thread
//            pool and once with 256 threads;
//   mhd      libmicrohttpd (when the build found it), one polling thread, a
//            10 s connection time, at most 96 connections, 64 KiB of memory
//            for a connection's head.
// The others answer a fixed body of the state's size. Beside SLOW (200) slow
// clients (tests/support/slow_clients: each trickles a header line every
// second, never ends its head and connects again whenever it is closed), the
// bench asks for the state ten times a second for SECONDS (20), on a new
// connection and on one kept open, each given 2 s; then probes a few
// requests of the list that the page's server must answer as it does. It
// prints, for each: answered / asked and the latency's median, 99th
// percentile and highest; the slow connections closed by the server and
// answered by it; and each probe's outcome.

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "support/slow_clients.h"
#include "web/server.h"

#if defined(HAVE_MICROHTTPD)
#include <microhttpd.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using testing_support::connectTo;
using testing_support::sendAll;

// One server under test, serving on its own thread(s) until destroyed.
struct Candidate {
  std::string name;
  int port = 0;
  std::string token;  // sent as X-Token when not empty
  std::function<void()> stop;
};

// The bytes of one answer off `fd`, read until its Content-Length is whole
// or `limit` passes: its status, or 0 when no whole answer came (-1 when
// the server closed the connection first).
int readAnswer(int fd, Clock::time_point limit) {
  std::string buf;
  for (;;) {
    const size_t end = buf.find("\r\n\r\n");
    if (end != std::string::npos && buf.size() >= 12) {
      size_t length = 0;
      const size_t at = buf.find("Content-Length: ");
      if (at != std::string::npos && at < end) length = std::strtoul(buf.c_str() + at + 16, nullptr, 10);
      if (buf.size() >= end + 4 + length) return std::atoi(buf.c_str() + 9);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - Clock::now()).count();
    if (left <= 0) return 0;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return 0;
    char chunk[8192];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return -1;
    buf.append(chunk, static_cast<size_t>(n));
  }
}

std::string stateRequest(const Candidate& c) {
  std::string r = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(c.port) + "\r\n";
  if (!c.token.empty()) r += "X-Token: " + c.token + "\r\n";
  return r + "\r\n";
}

struct Figures {
  int asked = 0;
  int answered = 0;
  std::vector<double> ms;

  void add(bool ok, Clock::duration took) {
    asked++;
    if (!ok) return;
    answered++;
    ms.push_back(std::chrono::duration<double, std::milli>(took).count());
  }
  std::string text() {
    if (ms.empty()) return std::to_string(answered) + "/" + std::to_string(asked) + " answered";
    std::sort(ms.begin(), ms.end());
    char line[160];
    std::snprintf(line, sizeof line, "%d/%d answered, median %.2f ms, p99 %.2f ms, highest %.1f ms", answered,
                  asked, ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)], ms.back());
    return line;
  }
};

// Sends `bytes` on a new connection and tells what came back within `wait`:
// "200", "405", ..., "closed" or "nothing".
std::string probe(int port, const std::string& bytes, std::chrono::milliseconds wait) {
  const int fd = connectTo(port);
  if (fd < 0) return "no connection";
  (void)sendAll(fd, bytes);
  const int status = readAnswer(fd, Clock::now() + wait);
  ::close(fd);
  if (status > 0) return std::to_string(status);
  return status < 0 ? "closed unanswered" : "nothing within " + std::to_string(wait.count() / 1000) + " s";
}

// A request that trickles a header line a second for `seconds`, then ends:
// what the server did (closed it unanswered, as the page's server must past
// 10 s, or answered it).
std::string trickle(int port, int seconds) {
  const auto t0 = Clock::now();
  auto after = [&](const char* what) {
    char line[64];
    std::snprintf(line, sizeof line, "%s after %.1f s", what,
                  std::chrono::duration<double>(Clock::now() - t0).count());
    return std::string(line);
  };
  const int fd = connectTo(port);
  if (fd < 0) return "no connection";
  (void)sendAll(fd, "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n");
  std::string outcome;
  for (int i = 0; i < seconds && outcome.empty(); i++) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) > 0 || !sendAll(fd, "X-Slow: " + std::to_string(i) + "\r\n")) {
      outcome = after("closed");
    }
  }
  if (outcome.empty()) {
    (void)sendAll(fd, "\r\n");
    outcome = after(readAnswer(fd, Clock::now() + 2s) > 0 ? "answered" : "closed");
  }
  ::close(fd);
  return outcome;
}

void measure(Candidate& c, int seconds, int slowCount) {
  std::printf("\n== %s (port %d)\n", c.name.c_str(), c.port);
  std::fflush(stdout);
  const std::string request = stateRequest(c);
  Figures fresh, kept;
  // The page's kept connection has polled once before the slow clients come.
  int keptFd = connectTo(c.port);
  if (keptFd < 0 || !sendAll(keptFd, request) || readAnswer(keptFd, Clock::now() + 2s) != 200) {
    std::printf("no answer before the slow clients\n");
  }
  {
    testing_support::SlowClients slow(c.port, slowCount, 1s);
    (void)slow.waitStarted(10s);
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    auto next = Clock::now();
    while (Clock::now() < end) {
      std::this_thread::sleep_until(next);
      next += 100ms;
      const auto t0 = Clock::now();
      const int fd = connectTo(c.port);
      bool ok = fd >= 0 && sendAll(fd, request) && readAnswer(fd, t0 + 2s) == 200;
      fresh.add(ok, Clock::now() - t0);
      if (fd >= 0) ::close(fd);

      const auto t1 = Clock::now();
      ok = keptFd >= 0 && sendAll(keptFd, request) && readAnswer(keptFd, t1 + 2s) == 200;
      kept.add(ok, Clock::now() - t1);
      if (!ok) {
        if (keptFd >= 0) ::close(keptFd);
        keptFd = connectTo(c.port);
      }
    }
    std::printf("state on a new connection: %s\n", fresh.text().c_str());
    std::printf("state on a kept connection: %s\n", kept.text().c_str());
    std::printf("%d slow clients: %ld connections closed by the server, %ld answered\n", slowCount,
                slow.closedByServer(), slow.answered());
    slow.stop();
  }
  if (keptFd >= 0) ::close(keptFd);

  const std::string host = "Host: 127.0.0.1:" + std::to_string(c.port) + "\r\n";
  const std::string token = c.token.empty() ? "" : "X-Token: " + c.token + "\r\n";
  std::printf("PROPFIND /api/state: %s (the page's server: 405)\n",
              probe(c.port, "PROPFIND /api/state HTTP/1.1\r\n" + host + token + "\r\n", 3s).c_str());
  std::printf("head of 70 KB: %s (closed unanswered)\n",
              probe(c.port,
                    "GET /api/state HTTP/1.1\r\n" + host + token + "X-Filler: " + std::string(70000, 'f') +
                        "\r\n\r\n",
                    3s)
                  .c_str());
  std::printf(
      "body of 2 MB announced: %s (413)\n",
      probe(c.port, "POST /api/stop HTTP/1.1\r\n" + host + token + "Content-Length: 2000000\r\n\r\n", 3s)
          .c_str());
  std::printf(
      "Range: bytes=0-9: %s (200)\n",
      probe(c.port, "GET /api/state HTTP/1.1\r\n" + host + token + "Range: bytes=0-9\r\n\r\n", 3s).c_str());
  std::printf("a head trickled a line a second for 14 s: %s (closed after 10 s)\n",
              trickle(c.port, 14).c_str());
  std::fflush(stdout);
}

std::string fixedBody(size_t size) {
  std::string body = "{\"x\":\"";
  while (body.size() < size - 2) body += 'x';
  return body + "\"}";
}

// cpp-httplib with its public settings; `threads` 0 keeps its default pool.
Candidate httplibServer(const std::string& body, size_t threads) {
  auto srv = std::make_shared<httplib::Server>();
  srv->set_tcp_nodelay(true);
  srv->set_keep_alive_max_count(10000);
  srv->set_keep_alive_timeout(10);
  srv->set_read_timeout(10, 0);
  srv->set_payload_max_length(1 << 20);
  if (threads > 0) srv->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  srv->Get("/api/state", [body](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/json");
  });
  srv->Post("/api/stop", [body](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/json");
  });
  Candidate c;
  c.name = threads > 0 ? "httplib, " + std::to_string(threads) + " threads" : "httplib, default pool";
  c.port = srv->bind_to_any_port("127.0.0.1");
  auto t = std::make_shared<std::thread>([srv] { srv->listen_after_bind(); });
  c.stop = [srv, t] {
    srv->stop();
    t->join();
  };
  while (!srv->is_running()) std::this_thread::sleep_for(1ms);
  return c;
}

#if defined(HAVE_MICROHTTPD)
struct MhdState {
  std::string body;
};

// Answers as soon as the head has come: the bench's routes read no body.
MHD_Result mhdAnswer(void* cls, MHD_Connection* conn, const char* url, const char* method, const char*,
                     const char*, size_t*, void**) {
  auto* s = static_cast<MhdState*>(cls);
  const std::string path = url;
  const std::string m = method;
  int status = 404;
  if (path == "/api/state") status = m == "GET" || m == "HEAD" ? 200 : 405;
  if (path == "/api/stop") status = m == "POST" ? 200 : 405;
  const std::string text = status == 200 ? s->body : std::to_string(status) + "\n";
  MHD_Response* res =
      MHD_create_response_from_buffer(text.size(), const_cast<char*>(text.data()), MHD_RESPMEM_MUST_COPY);
  const MHD_Result r = MHD_queue_response(conn, static_cast<unsigned>(status), res);
  MHD_destroy_response(res);
  return r;
}

Candidate mhdServer(const std::string& body) {
  auto state = std::make_shared<MhdState>(MhdState{body});
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("mhd socket");
    std::exit(1);
  }
  MHD_Daemon* d = MHD_start_daemon(
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO, 0, nullptr, nullptr, &mhdAnswer, state.get(),
      MHD_OPTION_LISTEN_SOCKET, fd, MHD_OPTION_CONNECTION_TIMEOUT, 10U, MHD_OPTION_CONNECTION_LIMIT, 96U,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(64 * 1024), MHD_OPTION_END);
  if (!d) {
    std::fprintf(stderr, "mhd: the daemon did not start\n");
    std::exit(1);
  }
  Candidate c;
  c.name = "libmicrohttpd " + std::string(MHD_get_version());
  c.port = ntohs(addr.sin_port);
  c.stop = [d, state] { MHD_stop_daemon(d); };
  return c;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
  const int slow = argc > 2 ? std::atoi(argv[2]) : 200;

  auto app = std::make_shared<app::App>();
  app->uiToken = app::randToken();
  const std::string body = fixedBody(app::stateJson(app->Snapshot()).size() + 1);

  std::vector<std::function<Candidate()>> candidates;
  candidates.emplace_back([&] {
    auto srv = std::shared_ptr<web::Server>(web::handler(app));
    auto port = srv->listenLoopback(0);
    if (!port) {
      std::fprintf(stderr, "beast: %s\n", port.error().text.c_str());
      std::exit(1);
    }
    auto t = std::make_shared<std::thread>([srv] { srv->serve(); });
    Candidate c;
    c.name = "beast (the encoder's server)";
    c.port = *port;
    c.token = app->uiToken;
    c.stop = [srv, t] {
      srv->stop();
      t->join();
    };
    return c;
  });
  candidates.emplace_back([&] { return httplibServer(body, 0); });
  candidates.emplace_back([&] { return httplibServer(body, 256); });
#if defined(HAVE_MICROHTTPD)
  candidates.emplace_back([&] { return mhdServer(body); });
#endif

  std::printf("%d s of state polls beside %d slow clients, each candidate in turn\n", seconds, slow);
  for (auto& make : candidates) {
    Candidate c = make();
    measure(c, seconds, slow);
    c.stop();
  }
  return 0;
}
