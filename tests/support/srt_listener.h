#pragma once
// An SRT listener for tests, on libsrt.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <srt/access_control.h>
#include <srt/srt.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "util/thread_annotations.h"

namespace testing_support {

// A listener on 127.0.0.1 standing in for the site's ingest: live mode with
// timestamp-based delivery, as a site receives. It admits callers through
// its callback (recording their stream ids), takes one connection at a time
// (a new one replaces the one before) and keeps everything it receives. Its
// application can stop reading while its SRT stack runs on (hold()).

struct ListenerOptions {
  std::string passphrase;  // required of callers when set
  std::string refuseId;    // a stream id the callback refuses as not found
  int receiveBuffers = 0;  // the receive buffer in packets (SRTO_RCVBUF, SRTO_FC); 0: libsrt's
};

class TestListener {
 public:
  explicit TestListener(ListenerOptions o = {}) : options_(std::move(o)) {
    srt_startup();
    listener_ = srt_create_socket();
    const int live = SRTT_LIVE;
    const bool yes = true;
    const bool no = false;
    srt_setsockflag(listener_, SRTO_TRANSTYPE, &live, sizeof live);
    srt_setsockflag(listener_, SRTO_TSBPDMODE, &yes, sizeof yes);
    srt_setsockflag(listener_, SRTO_RCVSYN, &no, sizeof no);
    // libsrt's sockets share their port by default: another test's listener
    // bound to the same port would take some of the datagrams meant here.
    srt_setsockflag(listener_, SRTO_REUSEADDR, &no, sizeof no);
    if (options_.receiveBuffers > 0) {
      const int bytes = options_.receiveBuffers * 1500;
      srt_setsockflag(listener_, SRTO_FC, &options_.receiveBuffers, sizeof options_.receiveBuffers);
      srt_setsockflag(listener_, SRTO_RCVBUF, &bytes, sizeof bytes);
    }
    if (!options_.passphrase.empty()) {
      srt_setsockflag(listener_, SRTO_PASSPHRASE, options_.passphrase.data(),
                      static_cast<int>(options_.passphrase.size()));
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = 0;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The callback before listening: libsrt 1.5.4 refuses it on a listening
    // socket.
    if (srt_bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        srt_listen_callback(listener_, &TestListener::hook, this) != 0 || srt_listen(listener_, 4) != 0) {
      ADD_FAILURE() << "listener: " << srt_getlasterror_str();
      return;
    }
    sockaddr_in bound{};
    int len = sizeof bound;
    srt_getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &len);
    port_ = ntohs(bound.sin_port);
    task_ = std::thread([this] { run(); });
  }

  ~TestListener() {
    stop_ = true;
    if (task_.joinable()) task_.join();
    srt_close(listener_);
    srt_cleanup();
  }

  TestListener(const TestListener&) = delete;
  TestListener& operator=(const TestListener&) = delete;

  int port() const { return port_; }
  std::string address(const std::string& query = "") const {
    return "srt://127.0.0.1:" + std::to_string(port_) + query;
  }

  std::vector<std::string> streamIds() const EXCLUDES(mu_) {
    util::MutexLock l(mu_);
    return ids_;
  }
  std::string received() const EXCLUDES(mu_) {
    util::MutexLock l(mu_);
    return received_;
  }
  std::size_t receivedSize() const EXCLUDES(mu_) {
    util::MutexLock l(mu_);
    return received_.size();
  }
  bool accepted() const { return accepted_.load() > 0; }
  int connections() const { return accepted_.load(); }
  // The application stops reading (true) or reads again (false); the SRT
  // stack goes on either way.
  void hold(bool on) { hold_ = on; }

 private:
  static int hook(void* opaque, SRTSOCKET ns, int /*hsversion*/, const sockaddr* /*peer*/,
                  const char* streamid) {
    auto* self = static_cast<TestListener*>(opaque);
    const std::string id = streamid != nullptr ? streamid : "";
    {
      util::MutexLock l(self->mu_);
      self->ids_.push_back(id);
    }
    if (!self->options_.refuseId.empty() && id == self->options_.refuseId) {
      srt_setrejectreason(ns, SRT_REJX_NOTFOUND);
      return -1;
    }
    return 0;
  }

  void run() {
    SRTSOCKET s = SRT_INVALID_SOCK;
    const bool yes = true;
    const int timeoutMs = 50;
    char buf[1500];
    while (!stop_) {
      // The listener does not wait: a new caller replaces the connection.
      const SRTSOCKET fresh = srt_accept(listener_, nullptr, nullptr);
      if (fresh != SRT_INVALID_SOCK) {
        if (s != SRT_INVALID_SOCK) srt_close(s);
        s = fresh;
        srt_setsockflag(s, SRTO_RCVSYN, &yes, sizeof yes);
        srt_setsockflag(s, SRTO_RCVTIMEO, &timeoutMs, sizeof timeoutMs);
        accepted_++;
      }
      if (s == SRT_INVALID_SOCK || hold_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      const int n = srt_recvmsg(s, buf, sizeof buf);
      if (n > 0) {
        util::MutexLock l(mu_);
        received_.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      const int err = srt_getlasterror(nullptr);
      if (n < 0 && (err == SRT_EASYNCRCV || err == SRT_ETIMEOUT)) continue;
      // The caller has gone: wait for the next one.
      srt_close(s);
      s = SRT_INVALID_SOCK;
    }
    if (s != SRT_INVALID_SOCK) srt_close(s);
  }

  const ListenerOptions options_;
  SRTSOCKET listener_ = SRT_INVALID_SOCK;
  int port_ = 0;
  std::thread task_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<bool> hold_{false};
  mutable util::Mutex mu_;
  std::vector<std::string> ids_ GUARDED_BY(mu_);
  std::string received_ GUARDED_BY(mu_);
};

}  // namespace testing_support
