#pragma once
// TlsTerminator: something on the way that poses as a TLS server. It
// completes TLS with any client on a loopback port, by a throwaway
// self-signed certificate for 127.0.0.1 that no verifying client trusts, and
// relays the clear bytes to a plain TCP service on another loopback port (an
// RTMP ingest), keeping a copy of everything it read in clear.
//
//   testing_support::TlsTerminator tls(ingestPort);
//   ... send to "rtmps://127.0.0.1:" + std::to_string(tls.port()) + "/app/key" ...
//   EXPECT_EQ(tls.clearText().find("key"), std::string::npos);
//
// It is `openssl s_server` (one connection at a time) with its standard
// output and input joined to a connection to the service. All members may be
// called from any thread; the destructor ends it.

#include <memory>
#include <string>
#include <thread>

#include "util/process.h"
#include "util/thread_annotations.h"

namespace testing_support {

class TlsTerminator {
 public:
  // Starts listening; failure() tells why when it could not.
  explicit TlsTerminator(int servicePort);
  ~TlsTerminator();
  TlsTerminator(const TlsTerminator&) = delete;
  TlsTerminator& operator=(const TlsTerminator&) = delete;

  const std::string& failure() const { return failure_; }
  int port() const { return port_; }
  // Its certificate (PEM): a client that trusts this file trusts it.
  std::string certificate() const { return dir_ + "/cert.pem"; }
  // Every byte that clients sent, as read after TLS.
  std::string clearText() const;

 private:
  void pump();

  std::string failure_;
  std::string dir_;
  int port_ = 0;
  const int servicePort_;
  std::unique_ptr<util::ChildProcess> server_;
  std::thread pump_;
  mutable util::Mutex mu_;
  std::string clear_ GUARDED_BY(mu_);
};

}  // namespace testing_support
