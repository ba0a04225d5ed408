#pragma once
// The RTMP ingest: nginx with its RTMP module, configured in a temporary
// folder and run as a child of devsite on the given address. nginx asks the
// site over HTTP whether a publish may go ahead (the hook routes of
// SiteServer); the site answers with the recording's file name, and a poller
// turns the growth of the recordings into the bitrate. start() and stop()
// are called from one thread at a time.

#include <sys/types.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "site.h"
#include "util/result.h"
#include "util/thread_annotations.h"

namespace devsite {

class RtmpIngest {
 public:
  RtmpIngest(Site& site, std::string nginx, std::string module, std::string recordingsDir);
  ~RtmpIngest();

  // Starts nginx listening on host:port (port 0, or a port that is taken,
  // gives a free one) with publish hooks at hookBase + "/publish" and
  // hookBase + "/done". Fails with a sentence and nginx's own complaint when
  // it does not come up within a few seconds.
  util::Status start(const std::string& host, int port, const std::string& hookBase);
  // Ends nginx (its recordings are closed) and the poller.
  void stop();
  bool running() const { return pid_ > 0; }
  int port() const { return port_; }

  // A publish with this stream key by nginx's client `client`: the name
  // nginx should record it under ("<stream>-<n>", the file then being that
  // name with ".flv"), or "" when the key is not an encoder's.
  std::string publish(const std::string& key, const std::string& client);
  // The end of the publish of nginx's client `client`.
  void done(const std::string& client);

 private:
  struct Active {
    std::string client;  // nginx's id of the publishing connection
    std::string stream;  // the stream name for the meter
    std::string path;
    off_t size = 0;
  };
  void poll();
  void measureLocked(Active& a) REQUIRES(mu_);
  util::Status launch(const std::string& host, int port, const std::string& hookBase);
  void kill();

  Site& site_;
  const std::string nginx_, module_, dir_;
  std::string work_;  // temporary folder with nginx.conf and error.log
  pid_t pid_ = -1;
  std::atomic<int> port_{0};
  std::atomic<bool> stopping_{false};
  std::thread poller_;
  util::Mutex mu_;
  std::vector<Active> active_ GUARDED_BY(mu_);
};

}  // namespace devsite
