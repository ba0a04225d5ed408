#pragma once
// Slow HTTP clients: connections that trickle a request head and never end
// it, as a slow or hostile local program could hold them open.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace testing_support {

// A blocking TCP connection to 127.0.0.1:`port` (close-on-exec); -1 when it
// cannot be made.
int connectTo(int port);
// Sends all of `bytes`; false when the connection fails first.
bool sendAll(int fd, const std::string& bytes);

// `count` clients of 127.0.0.1:`port`, driven by one thread. Each connects,
// sends "GET /api/state HTTP/1.1" and its Host line, then one more header
// line every `interval`, never the blank line that would end the head. A
// connection that the server closes is counted and opened again at its
// client's next turn, so the clients keep up their number for as long as
// they run. The clients' turns are spread evenly over `interval`.
class SlowClients {
 public:
  SlowClients(int port, int count, std::chrono::milliseconds interval);
  ~SlowClients();  // stop()
  SlowClients(const SlowClients&) = delete;
  SlowClients& operator=(const SlowClients&) = delete;

  // Waits until every client has connected and sent its request line at
  // least once; false when `guard` passed first.
  bool waitStarted(std::chrono::milliseconds guard);
  // Waits until the server has closed at least `n` of their connections in
  // all; false when `guard` passed first.
  bool waitClosed(long n, std::chrono::milliseconds guard);

  // Connections that the server closed (an end of stream or a reset).
  long closedByServer() const { return closed_; }
  // Connections on which the server wrote anything (an answer to a head
  // that never ended); each is closed and counted once.
  long answered() const { return answered_; }
  // Connections open now as the clients see them.
  int open() const { return open_; }
  // Connections opened in all.
  long connects() const { return connects_; }

  // Ends the clients and closes their connections.
  void stop();

 private:
  void run();

  const int port_;
  const int count_;
  const std::chrono::milliseconds interval_;
  std::atomic<bool> stop_{false};
  std::atomic<long> closed_{0};
  std::atomic<long> answered_{0};
  std::atomic<int> open_{0};
  std::atomic<long> connects_{0};
  std::atomic<int> started_{0};
  std::mutex mu_;
  std::condition_variable changed_;
  std::thread thread_;
};

}  // namespace testing_support
