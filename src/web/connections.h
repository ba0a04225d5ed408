#pragma once
// The open connections of the local interface, so that slow or silent clients
// cannot hold it: a request must arrive within a time limit, and beyond a
// bound the connection idle longest is closed.

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <vector>

#include "util/thread_annotations.h"

namespace web {

using ConnectionClock = std::chrono::steady_clock;

// One open connection as the table sees it; its task owns it.
struct ConnectionEntry {
  socket_t fd = INVALID_SOCKET;
  // When the connection began to wait for its present request: its accept,
  // or the end of its previous answer.
  ConnectionClock::time_point since;
  // Waiting for request bytes (a head, or a body that has not all arrived):
  // the table may close it. False while its request is handled or answered.
  bool idle = false;
  bool closed = false;  // closed by the table; its task ends it
};

// The open connections of one server. Closing one shuts its socket down, so
// that its task's wait ends at once; the task closes the socket after leave().
class ConnectionTable {
 public:
  explicit ConnectionTable(std::size_t maxOpen);

  // Adds `c` as idle since now. When more than maxOpen connections are then
  // open, the one idle since the earliest time is closed; false when that is
  // `c` itself (every other connection is busy), which is not added.
  bool admit(ConnectionEntry& c);
  // Removes `c`, closed or not.
  void leave(ConnectionEntry& c);
  // `c` waits for a new request from `since` on; false when it was closed.
  bool waitForRequest(ConnectionEntry& c, ConnectionClock::time_point since);
  // `c` begins or ends a wait for bytes of its request; false when closed.
  bool setIdle(ConnectionEntry& c, bool idle);
  // True when `c` has not been closed.
  bool open(const ConnectionEntry& c);

  // The server stops: idle connections are closed now, busy ones after their
  // answer, and none is admitted until serve() again.
  void closeAll();
  void serve();

  // Connections open now (for tests and figures).
  std::size_t size();

 private:
  void closeLocked(ConnectionEntry& c) REQUIRES(mu_);

  const std::size_t maxOpen_;
  util::Mutex mu_;
  std::vector<ConnectionEntry*> open_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
};

}  // namespace web
