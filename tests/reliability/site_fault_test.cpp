// A site that fails in the middle of an answer: the encoder gives up within
// its limits with a sentence the user can read, and keeps its settings.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "site/api.h"
#include "site/pair.h"
#include "support/engine_fixture.h"

namespace {

using namespace std::chrono_literals;

// A loopback server that answers each connection with `answer` (raw bytes,
// written as far as the peer reads them) and then closes it.
class RawSite {
 public:
  explicit RawSite(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 8);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char buf[4096];
        (void)::recv(c, buf, sizeof buf, 0);  // the request's head
        size_t sent = 0;
        while (sent < answer_.size()) {
          const ssize_t n = ::send(c, answer_.data() + sent, answer_.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<size_t>(n);
        }
        ::close(c);
      }
    });
  }
  ~RawSite() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(SiteFaults, CutShortGarbledOrHugeAnswersEndInASentence) {
  const std::string tenMB(10 * 1024 * 1024, '{');
  const struct {
    const char* what;
    std::string answer;
  } cases[] = {
      {"closes mid-answer",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 500\r\n\r\n{\"tok"},
      {"closes in the head", "HTTP/1.1 200 OK\r\nContent-Len"},
      {"closes at once", ""},
      {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\x01\x02\xff garbage\r\n\r\n"},
      {"10 MB body", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                         std::to_string(tenMB.size()) + "\r\n\r\n" + tenMB},
      {"10 MB without a length", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" + tenMB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawSite site(c.answer);
    engine_test::EngineFixture fx;
    {
      util::MutexLock l(fx.app->mu);
      fx.app->cfg.Server = site.url();
      fx.app->cfg.Token = "tok";
      fx.app->cfg.Name = "Studio";
    }
    auto t0 = std::chrono::steady_clock::now();
    auto err = site::Pair(*fx.app, site.url(), "123456");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 12s);
    ASSERT_TRUE(err);
    EXPECT_FALSE(err->text.empty());
    EXPECT_LT(err->text.size(), 200u) << err->text;
    EXPECT_EQ(err->text.find('\n'), std::string::npos);

    t0 = std::chrono::steady_clock::now();
    auto fetched = site::fetchConfig(*fx.app);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 12s);
    ASSERT_FALSE(fetched);  // a failed fetch hands out no configuration, usable or not
    EXPECT_FALSE(fetched.error().text.empty());
    EXPECT_LT(fetched.error().text.size(), 200u) << fetched.error().text;

    site::heartbeat(*fx.app);  // a failure changes nothing
    const app::State s = fx.state();
    EXPECT_TRUE(s.Paired);
    EXPECT_EQ(s.Name, "Studio");
  }
}

}  // namespace
