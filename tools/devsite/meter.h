#pragma once
// Bitrate of the received streams, measured over the last few seconds.
// Safe to use from any thread.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include "util/thread_annotations.h"

namespace devsite {

class Meter {
 public:
  using Clock = std::chrono::steady_clock;

  // The span the bitrate is averaged over.
  static constexpr std::chrono::milliseconds kWindow{4000};
  // A stream counts as live while bytes arrived within this span.
  static constexpr std::chrono::milliseconds kLiveGap{3000};

  struct Reading {
    bool live = false;
    double kbps = 0;          // 0 unless live
    std::uint64_t total = 0;  // bytes since devsite started
  };

  // Counts bytes received for a stream (a main or extra stream name).
  void add(const std::string& stream, std::uint64_t bytes, Clock::time_point now = Clock::now());
  // The bitrate over the window, or over the time since the stream began
  // when that is shorter (at least one second); not live without recent bytes.
  Reading read(const std::string& stream, Clock::time_point now = Clock::now()) const;

 private:
  struct Track {
    std::deque<std::pair<Clock::time_point, std::uint64_t>> chunks;  // 100 ms buckets
    Clock::time_point began;  // first byte after a pause longer than the window
    Clock::time_point last;
    std::uint64_t total = 0;
  };
  mutable util::Mutex mu_;
  std::map<std::string, Track> tracks_ GUARDED_BY(mu_);
};

}  // namespace devsite
