#include "support/ports.h"

#include <dirent.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <initializer_list>
#include <set>
#include <sstream>
#include <string>

namespace testing_support {
namespace {

// Binds fd to a free port on 127.0.0.1; the port, or -1.
int bindLoopback(int fd) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return -1;
  }
  return ntohs(addr.sin_port);
}

// The socket inodes among the descriptors of process `pid` ("socket:[123]").
std::set<std::string> socketInodes(pid_t pid) {
  std::set<std::string> inodes;
  const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = ::opendir(fdDir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      char target[256];
      const ssize_t n = ::readlink((fdDir + "/" + e->d_name).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      const std::string link(target, static_cast<size_t>(n));
      if (link.rfind("socket:[", 0) == 0) inodes.insert(link.substr(8, link.size() - 9));
    }
    ::closedir(d);
  }
  return inodes;
}

// The local ports of the sockets of process `pid` in the given tables of
// /proc/net, in a state `state` (any state when empty). Their lines:
// "sl local_address rem_address st ... inode ...", the address as hex
// "ADDR:PORT", the inode tenth.
std::vector<int> portsIn(pid_t pid, std::initializer_list<const char*> tables, const std::string& state) {
  const std::set<std::string> inodes = socketInodes(pid);
  std::vector<int> ports;
  for (const char* table : tables) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string sl, local, remote, st, queues, timer, retransmits, uid, timeout, inode;
      fields >> sl >> local >> remote >> st >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if ((!state.empty() && st != state) || inodes.count(inode) == 0) continue;
      ports.push_back(std::stoi(local.substr(local.rfind(':') + 1), nullptr, 16));
    }
  }
  return ports;
}

}  // namespace

int freePort(int type) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int port = bindLoopback(fd);
  ::close(fd);
  return port;
}

HeldPort::HeldPort(bool listen) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  port_ = bindLoopback(fd_);
  if (listen) ::listen(fd_, 4);
}

HeldPort::~HeldPort() {
  if (fd_ >= 0) ::close(fd_);
}

std::vector<int> listeningPorts(pid_t pid) {
  // State 0A: listening.
  return portsIn(pid, {"/proc/net/tcp", "/proc/net/tcp6"}, "0A");
}

std::vector<int> boundUdpPorts(pid_t pid) { return portsIn(pid, {"/proc/net/udp", "/proc/net/udp6"}, ""); }

bool readyOn(pid_t pid, int port, int type) {
  const std::vector<int> ports = type == SOCK_DGRAM ? boundUdpPorts(pid) : listeningPorts(pid);
  return std::find(ports.begin(), ports.end(), port) != ports.end();
}

}  // namespace testing_support
