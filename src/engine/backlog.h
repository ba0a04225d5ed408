#pragma once
// What a connection holds back while the network is slower than the
// stream: the copy's packets, oldest first, each with the moment it came.
// Kept out of the network library's own send buffer, where nothing can be
// taken back, so that a change to a lower rendition can leave out what the
// path was still behind on instead of sending it too late to be shown.
//
// Leaving out is done by whole PES packets (pictures, sound frames), never a
// part of one: the picture that has begun to go out is finished, every
// picture after it up to the next key frame is left out (later pictures
// refer to it), and each other stream is left out from its next PES start
// to its first one after that key frame. Continuity counters are mended so
// that the receiver sees them run on. The receiver shows a short freeze in
// place of broken pictures.
//
// Pure bookkeeping, used by one task.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace engine {

class Backlog {
 public:
  using Clock = std::chrono::steady_clock;

  // Takes whole 188-byte packets that came at `at`; others are ignored.
  void push(std::string_view packets, Clock::time_point at);
  // Packets held and their bytes; when the oldest of them came.
  std::size_t packets() const { return live_; }
  std::size_t bytes() const;
  std::optional<Clock::time_point> oldest() const;
  // Appends the oldest `n` packets held (fewer when there are fewer) to
  // `out` and returns when the first of them came; the time of the call
  // when none is held.
  Clock::time_point take(std::size_t n, std::string& out);

  // Leaves out what is held from the next picture on, and every packet of
  // the picture's stream that comes after it up to the next key frame, as
  // said above. Nothing happens before the program's tables are known, nor
  // while a skip is under way.
  void skipToKeyFrame();
  bool skipping() const { return skip_.has_value(); }
  // Packets left out in all.
  std::uint64_t skipped() const { return skipped_; }

 private:
  struct Held {
    std::array<char, 188> bytes;
    Clock::time_point at;
    bool left = false;  // left out: only its place is kept, to mend the counters
  };
  struct Skip {
    bool keyCame = false;
    std::set<int> cutting;  // streams being left out
  };

  void readTables(std::string_view p);
  // Whether the skip leaves out packet `p`; ends the skip when it is over.
  bool leaveOut(std::string_view p);

  std::deque<Held> held_;
  std::size_t live_ = 0;  // held and not left out
  int pmtPid_ = -1;
  int videoPid_ = -1;
  std::set<int> streams_;
  std::optional<Skip> skip_;
  std::map<int, unsigned> mend_;  // by PID: what to take from the counter from here on
  std::uint64_t skipped_ = 0;
};

}  // namespace engine
