#pragma once
// Joins the MPEG-TS copies of two renditions of the same pictures into one
// stream that changes from one to the other at a key frame, so that a
// connection can carry the lower rendition while the upload is short and the
// full one again when it is not, without starting anything again.
//
// Both copies come from one capture FFmpeg: the same frames, the same group
// of pictures (every 60th picture a key frame in both), the same clock, and
// muxers with the same settings, so the same PIDs and program tables. The
// receiver sees one continuous stream: one program, the same PIDs,
// continuity counters that run on (every packet that goes out gets the next
// counter of its PID) and time stamps that run on; only the picture's size
// and bitrate change.
//
// A change from the copy being sent (the old one) to the other (the new one)
// happens at the old copy's next key frame whose picture the new copy also
// begins a key frame with (the same time stamp). From that picture on the
// main picture comes from the new copy; every other stream (the sound) goes
// on from the old copy up to its first PES packet at or after that time and
// from the new copy from its first one at or after it. Each copy's packets
// come in on their own task, in their own order: packets of the new copy
// that come before their stream has moved over are held, as are the old
// copy's packets from the key frame on, so that a change that cannot be
// completed (the new copy never brings that key frame) is given up with
// nothing lost.
//
// Pure bookkeeping, used by one task at a time (SplicingSender holds a lock).

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace engine {

class Splicer {
 public:
  // Most bytes held for a change under way, in either copy; past it the
  // change is given up and the old copy goes on.
  static constexpr std::size_t kHoldMax = 2 << 20;
  // Most bytes of the copy not being sent kept since its latest key frame.
  static constexpr std::size_t kKeepMax = 4 << 20;

  // Begins with copy `first` (0 or 1) being sent.
  explicit Splicer(int first = 0);

  // Asks for copy `source` from the next common key frame on; a change
  // under way the other way is given up.
  void want(int source);
  // The copy being sent; while a change is under way, the old one.
  int sending() const { return current_; }
  std::uint64_t changes() const { return changes_; }  // completed

  // Takes whole packets of copy `source` and appends to `out` what goes to
  // the receiver now.
  void feed(int source, std::string_view packets, std::string& out);

 private:
  // What is known of one copy.
  struct Copy {
    int pmtPid = -1;
    int videoPid = -1;
    std::set<int> streams;  // the elementary streams of its PMT
    // While it is not being sent: the packets since its latest key frame
    // and that frame's time stamp.
    std::string kept;
    std::optional<std::int64_t> keptKey;
  };
  // A change under way, at the picture with time stamp `at`.
  struct Change {
    std::int64_t at = 0;
    bool newBegun = false;    // the new copy's key frame at `at` has come
    std::set<int> moved;      // streams that come from the new copy now
    std::set<int> newOpened;  // streams of the new copy past their first PES start at or after `at`
    std::string oldHeld;      // the old copy's packets of moved streams and tables, from the key frame on
    std::string newHeld;      // the new copy's packets from its key frame on, not yet sent
  };

  void packet(int source, std::string_view p, std::string& out);
  void readTables(Copy& c, std::string_view p);
  void keep(Copy& c, std::string_view p, bool key, std::optional<std::int64_t> pts);
  void begin(std::int64_t at, std::string& out);
  void oldPacket(std::string_view p, bool key, std::string& out);
  void newPacket(std::string_view p, bool key, std::optional<std::int64_t> pts, std::string& out);
  void release(std::string& out);
  void finish(std::string& out);
  void giveUp(std::string& out);
  void emit(std::string_view p, std::string& out);

  std::array<Copy, 2> copies_;
  int current_;
  int wanted_;
  std::optional<Change> change_;
  std::map<int, unsigned> counters_;  // the last continuity counter sent, by PID
  std::uint64_t changes_ = 0;
};

}  // namespace engine
