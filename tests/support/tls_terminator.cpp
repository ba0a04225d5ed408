#include "support/tls_terminator.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "support/fake_site.h"
#include "support/ports.h"
#include "support/slow_clients.h"
#include "support/wait.h"

namespace testing_support {

TlsTerminator::TlsTerminator(int servicePort) : servicePort_(servicePort) {
  char tmpl[] = "/tmp/tls-terminator-XXXXXX";
  const char* dir = mkdtemp(tmpl);
  if (dir == nullptr || !makeCertificate(dir)) {
    failure_ = "cannot make a self-signed certificate with openssl";
    return;
  }
  dir_ = dir;
  port_ = freePort(SOCK_STREAM);
  auto started = util::ChildProcess::start(
      "/usr/bin/openssl", {"s_server", "-accept", "127.0.0.1:" + std::to_string(port_), "-cert",
                           dir_ + "/cert.pem", "-key", dir_ + "/key.pem", "-quiet"});
  if (!started) {
    failure_ = started.error().text;
    return;
  }
  server_ = std::move(*started);
  if (!waitUntil([&] { return readyOn(server_->pid(), port_, SOCK_STREAM); }, std::chrono::seconds(10))) {
    failure_ = "openssl s_server does not listen";
    return;
  }
  pump_ = std::thread([this] { pump(); });
}

TlsTerminator::~TlsTerminator() {
  // Its end closes s_server's output, which ends the pump and with it the
  // connection to the service.
  if (server_) server_->kill();
  if (pump_.joinable()) pump_.join();
  if (server_) server_->wait();
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

std::string TlsTerminator::clearText() const {
  util::MutexLock l(mu_);
  return clear_;
}

// The clear bytes from s_server's output go to the service (connected at the
// first of them); the service's answers go to s_server's input.
void TlsTerminator::pump() {
  const int out = server_->stdoutFd();
  int service = -1;  // the connection to the service, once made
  std::thread back;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(out, buf, sizeof buf);
    if (n <= 0) break;
    {
      util::MutexLock l(mu_);
      clear_.append(buf, static_cast<size_t>(n));
    }
    if (service < 0 && !back.joinable()) {
      const int fd = connectTo(servicePort_);
      if (fd < 0) continue;
      service = fd;
      back = std::thread([this, fd] {
        char in[16384];
        for (;;) {
          const ssize_t m = ::read(fd, in, sizeof in);
          if (m <= 0 || !server_->writeStdin(std::string_view(in, static_cast<size_t>(m)))) break;
        }
      });
    }
    if (service >= 0 && ::send(service, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
  }
  if (service >= 0) ::shutdown(service, SHUT_RDWR);
  if (back.joinable()) back.join();
  if (service >= 0) ::close(service);
}

}  // namespace testing_support
