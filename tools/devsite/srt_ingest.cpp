#include "srt_ingest.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <srt/access_control.h>
#include <srt/srt.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "say.h"
#include "util/text.h"

namespace devsite {

namespace {

// The ingest's own latency: libsrt's default for live streams.
const int kLatencyMs = 120;

int listenHook(void* opaque, SRTSOCKET ns, int /*hsversion*/, const sockaddr* /*peer*/,
               const char* streamid) {
  return static_cast<SrtIngest*>(opaque)->admit(ns, streamid);
}

std::string lastError() { return srt_getlasterror_str(); }

std::string peerText(const sockaddr_storage& peer) {
  char host[INET6_ADDRSTRLEN] = "?";
  int port = 0;
  if (peer.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&peer);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
  } else if (peer.ss_family == AF_INET6) {
    const auto* in = reinterpret_cast<const sockaddr_in6*>(&peer);
    inet_ntop(AF_INET6, &in->sin6_addr, host, sizeof host);
    port = ntohs(in->sin6_port);
  }
  return util::format("%s:%d", host, port);
}

bool writeAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Reads into `fd` what the latency buffer of a connection that the caller
// closed still holds, each packet once its time has come, until the buffer
// is empty, the latency and a second more have passed, or the ingest stops;
// the bytes written. libsrt hands out nothing early on a broken connection
// and does not wait there for the next packet's time, so this looks again
// every 10 ms.
std::uint64_t drain(SRTSOCKET socket, int fd, const std::atomic<bool>& stopping) {
  int latencyMs = kLatencyMs;
  int len = sizeof latencyMs;
  srt_getsockflag(socket, SRTO_RCVLATENCY, &latencyMs, &len);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(latencyMs) + std::chrono::seconds(1);
  std::uint64_t total = 0;
  char buf[1500];
  while (!stopping && std::chrono::steady_clock::now() < deadline) {
    const int n = srt_recvmsg(socket, buf, sizeof buf);
    if (n > 0) {
      if (!writeAll(fd, buf, static_cast<size_t>(n))) break;
      total += static_cast<std::uint64_t>(n);
      continue;
    }
    int waiting = 0;
    len = sizeof waiting;
    if (srt_getsockflag(socket, SRTO_RCVDATA, &waiting, &len) != 0 || waiting <= 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return total;
}

}  // namespace

SrtIngest::SrtIngest(Site& site, std::string recordingsDir) : site_(site), dir_(std::move(recordingsDir)) {}

SrtIngest::~SrtIngest() { stop(); }

int SrtIngest::admit(int socket, const char* streamid) {
  const std::string id = streamid != nullptr ? streamid : "";
  auto admission = site_.admitStreamId(id);
  if (!admission || stopping_) {
    say("srt: refused stream id %s", util::goQuote(id).c_str());
    srt_setrejectreason(socket, admission ? SRT_REJX_DOWN : SRT_REJX_NOTFOUND);
    return -1;
  }
  // Each encoder has a passphrase of its own; the handshake fails unless
  // the caller encrypts with it.
  const std::string& pass = admission->encoder.passphrase;
  if (!pass.empty() &&
      srt_setsockflag(socket, SRTO_PASSPHRASE, pass.data(), static_cast<int>(pass.size())) != 0) {
    srt_setrejectreason(socket, SRT_REJX_ISE);
    return -1;
  }
  return 0;
}

util::Status SrtIngest::listenOn(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return util::Error("srt: " + host + ": " + gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(found, freeaddrinfo);

  const SRTSOCKET s = srt_create_socket();
  if (s == SRT_INVALID_SOCK) return util::Error("srt: " + lastError());
  const bool no = false;
  const int live = SRTT_LIVE;
  srt_setsockflag(s, SRTO_TRANSTYPE, &live, sizeof live);
  srt_setsockflag(s, SRTO_RCVSYN, &no, sizeof no);
  // The port is this ingest's alone: libsrt shares it by default, and another
  // listener bound to it would take some of its datagrams.
  srt_setsockflag(s, SRTO_REUSEADDR, &no, sizeof no);
  // The latency buffer is on, as a real ingest runs it: a packet that the
  // caller gave up is skipped and receiving goes on.
  const bool yes = true;
  srt_setsockflag(s, SRTO_TSBPDMODE, &yes, sizeof yes);
  srt_setsockflag(s, SRTO_RCVLATENCY, &kLatencyMs, sizeof kLatencyMs);
  // The callback before listening: libsrt 1.5.4 refuses it on a listening
  // socket.
  if (srt_bind(s, found->ai_addr, static_cast<int>(found->ai_addrlen)) != 0 ||
      srt_listen_callback(s, &listenHook, this) != 0 || srt_listen(s, 16) != 0) {
    const std::string err = lastError();
    srt_close(s);
    return util::Error("srt: " + err);
  }
  sockaddr_storage bound{};
  int len = sizeof bound;
  srt_getsockname(s, reinterpret_cast<sockaddr*>(&bound), &len);
  port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  listener_ = s;
  return std::nullopt;
}

util::Status SrtIngest::start(const std::string& host, int port) {
  if (running()) return std::nullopt;
  stopping_ = false;
  if (auto err = listenOn(host, port)) {
    if (port == 0 || listenOn(host, 0)) return err;
  }
  acceptor_ = std::thread([this] { acceptLoop(); });
  return std::nullopt;
}

void SrtIngest::stop() {
  if (!running()) return;
  stopping_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  srt_close(listener_);
  listener_ = -1;
  std::list<Connection> connections;
  {
    util::MutexLock l(mu_);
    connections.swap(connections_);
  }
  for (auto& c : connections) c.task.join();
  stopping_ = false;
}

void SrtIngest::acceptLoop() {
  const int eid = srt_epoll_create();
  const int events = SRT_EPOLL_IN | SRT_EPOLL_ERR;
  srt_epoll_add_usock(eid, listener_, &events);
  while (!stopping_) {
    SRTSOCKET ready[4];
    int n = 4;
    if (srt_epoll_wait(eid, ready, &n, nullptr, nullptr, 250, nullptr, nullptr, nullptr, nullptr) < 0) {
      continue;
    }
    sockaddr_storage peer{};
    int len = sizeof peer;
    const SRTSOCKET s = srt_accept(listener_, reinterpret_cast<sockaddr*>(&peer), &len);
    if (s == SRT_INVALID_SOCK) continue;
    say("srt: caller from %s", peerText(peer).c_str());
    util::MutexLock l(mu_);
    connections_.remove_if([](Connection& c) {
      if (!c.done) return false;
      c.task.join();
      return true;
    });
    Connection& c = connections_.emplace_back();
    c.task = std::thread([this, s, &c] {
      receive(s);
      c.done = true;
    });
  }
  srt_epoll_release(eid);
}

void SrtIngest::receive(int socket) {
  char sid[768] = {};
  int len = sizeof sid - 1;
  srt_getsockflag(socket, SRTO_STREAMID, sid, &len);
  auto admission = site_.admitStreamId(std::string(sid, static_cast<size_t>(len)));
  if (!admission) {
    srt_close(socket);
    return;
  }
  const bool sync = true;
  const int timeoutMs = 250;
  srt_setsockflag(socket, SRTO_RCVSYN, &sync, sizeof sync);
  srt_setsockflag(socket, SRTO_RCVTIMEO, &timeoutMs, sizeof timeoutMs);

  const std::string stream = admission->stream;
  const std::string path = site_.newRecording(dir_, stream, "srt", "ts");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) say("srt: cannot write %s: %s", path.c_str(), std::strerror(errno));
  say("srt: receiving %s into %s", stream.c_str(), path.c_str());

  std::uint64_t total = 0;
  std::string why = "ended";
  char buf[1500];
  const int epoch = epoch_;
  for (;;) {
    if (epoch_ != epoch) {
      why = "dropped by the site";
      break;
    }
    if (stopping_) {
      why = "closed by the ingest";
      break;
    }
    const int n = srt_recvmsg(socket, buf, sizeof buf);
    if (n > 0) {
      if (fd >= 0 && !writeAll(fd, buf, static_cast<size_t>(n))) why = "write failed";
      site_.meter().add(stream, static_cast<std::uint64_t>(n));
      total += static_cast<std::uint64_t>(n);
      continue;
    }
    const int err = srt_getlasterror(nullptr);
    if (n < 0 && (err == SRT_EASYNCRCV || err == SRT_ETIMEOUT)) continue;
    if (n < 0) why = lastError();
    // When the caller has closed, the receive buffer may still hold its last
    // packets (with the latency buffer on, each to be read once its time
    // comes): they end the recording.
    // A caller that lingers does not change that: with the encoder's latency
    // and linger (2 s each), about its last two seconds were still waiting
    // here when the connection reported broken.
    if (n < 0 && err == SRT_ECONNLOST && fd >= 0) {
      const std::uint64_t drained = drain(socket, fd, stopping_);
      site_.meter().add(stream, drained);
      total += drained;
    }
    break;
  }
  if (fd >= 0) ::close(fd);
  srt_close(socket);
  site_.closeRecording(path);
  say("srt: %s: %s after %llu bytes", stream.c_str(), why.c_str(), static_cast<unsigned long long>(total));
}

}  // namespace devsite
