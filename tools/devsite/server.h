#pragma once
// The site's HTTP side: the three encoder endpoints, a home page with the
// pairing code, watch pages, the hooks nginx calls, and control routes for
// tests and demos (loopback only).

#include <memory>
#include <string>
#include <thread>

#include "site.h"
#include "util/result.h"

namespace httplib {
class Server;
}

namespace devsite {

class SrtIngest;
class RtmpIngest;

// Where the site and its ingests can be reached, as handed out to encoders.
// An ingest that is not configured is null; the ports are read when an
// address is handed out, since a restarted ingest may have had to move.
struct Addresses {
  std::string advertise;  // host name in the addresses
  int httpPort = 0;
  const SrtIngest* srt = nullptr;
  const RtmpIngest* rtmp = nullptr;
  int srtPort = 0;  // handed out instead of the SRT ingest's own port; 0: its own
};

// What the control route switches on and off.
class IngestControl {
 public:
  virtual ~IngestControl() = default;
  // Starts or stops both ingests; a failure to start comes back as a sentence.
  virtual util::Status setIngest(bool on) = 0;
  virtual bool ingestOn() const = 0;
  // Ends every stream being received, as a site does when it revokes tokens.
  virtual void dropStreams() = 0;
};

class SiteServer {
 public:
  SiteServer(Site& site, RtmpIngest* rtmp);
  ~SiteServer();

  // Binds host:port (port 0, or a port that is taken, gives a free one).
  // Fails when nothing can be bound.
  util::Status bind(const std::string& host, int port);
  // Serves on a task of its own; call once the addresses and control are set.
  void serve();
  int port() const { return port_; }
  // The secret path under which nginx's hooks are served.
  std::string hookPath() const { return "/rtmp/" + hookSecret_; }
  void setAddresses(const Addresses& a) { addresses_ = a; }
  void setControl(IngestControl* c) { control_ = c; }
  void stop();

 private:
  void routes();

  Site& site_;
  RtmpIngest* rtmp_;
  IngestControl* control_ = nullptr;
  Addresses addresses_;
  const std::string hookSecret_;
  std::unique_ptr<httplib::Server> server_;
  std::thread task_;
  int port_ = 0;
};

}  // namespace devsite
