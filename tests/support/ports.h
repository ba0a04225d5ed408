#pragma once
// Loopback ports for tests.

#include <sys/socket.h>
#include <sys/types.h>

#include <vector>

namespace testing_support {

// A port on 127.0.0.1 of the given socket type that was free a moment ago
// (bound once, then released); -1 when none could be had.
int freePort(int type = SOCK_STREAM);

// A TCP socket bound to a port on 127.0.0.1 for as long as it lives, so that
// the port stays taken; listening when asked.
class HeldPort {
 public:
  explicit HeldPort(bool listen);
  ~HeldPort();
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = -1;
};

// The TCP ports on which process `pid` holds a listening socket (IPv4 and
// IPv6, read from /proc), in the order found; empty when it holds none or
// cannot be looked at.
std::vector<int> listeningPorts(pid_t pid);

// The UDP ports to which process `pid` has bound a socket, as
// listeningPorts gives them (an SRT listener is ready once its port is here).
std::vector<int> boundUdpPorts(pid_t pid);

// True when process `pid` is ready for connections on `port`: listening on
// it (SOCK_STREAM) or bound to it (SOCK_DGRAM).
bool readyOn(pid_t pid, int port, int type);

}  // namespace testing_support
