#pragma once
// The SRT ingest: one listener that accepts several callers at once, admits
// them by stream id and passphrase, and writes each received stream to a
// file of its own. start() and stop() are called from one thread at a time;
// the rest runs on tasks of its own.

#include <atomic>
#include <list>
#include <string>
#include <thread>

#include "site.h"
#include "util/result.h"
#include "util/thread_annotations.h"

namespace devsite {

class SrtIngest {
 public:
  SrtIngest(Site& site, std::string recordingsDir);
  ~SrtIngest();

  // Listens on host:port; port 0, or a port that is taken, gives a free one.
  // Fails with the library's sentence when no listener can be had.
  util::Status start(const std::string& host, int port);
  // Closes the listener and every connection, and waits for their tasks.
  void stop();
  bool running() const { return listener_ >= 0; }
  // Ends every connection now; callers may connect again if admitted.
  void dropAll() { epoch_++; }
  // The port listened on (kept across stop and start).
  int port() const { return port_; }

  // Called by the library for each caller before the handshake completes.
  int admit(int socket, const char* streamid);

 private:
  void acceptLoop();
  void receive(int socket);
  util::Status listenOn(const std::string& host, int port);

  Site& site_;
  const std::string dir_;
  int listener_ = -1;
  std::atomic<int> port_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<int> epoch_{0};  // changed by dropAll
  std::thread acceptor_;
  struct Connection {
    std::thread task;
    std::atomic<bool> done{false};
  };
  util::Mutex mu_;
  std::list<Connection> connections_ GUARDED_BY(mu_);
};

}  // namespace devsite
