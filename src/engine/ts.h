#pragma once
// Reading and mending single MPEG-TS packets (188 bytes, sync byte first):
// the header's fields, the program tables and the time stamp of a PES
// packet's start. Pure functions on bytes; a packet given to them is whole.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace engine::ts {

inline constexpr std::size_t kPacketSize = 188;
inline constexpr char kSync = 0x47;
inline constexpr unsigned kStreamTypeH264 = 0x1B;
// Time stamps count a 90 kHz clock in 33 bits and wrap.
inline constexpr std::int64_t kClockWrap = std::int64_t{1} << 33;

int pidOf(std::string_view p);
// The packet starts a PES packet or a table section.
bool startsUnit(std::string_view p);
// Where the payload starts; the packet's size when it has none.
std::size_t payloadStart(std::string_view p);
bool hasPayload(std::string_view p);
// The random access indicator of the adaptation field (a key frame starts
// here).
bool randomAccess(std::string_view p);
unsigned continuityOf(std::string_view p);
// Sets the continuity counter of the packet at `p` (188 writable bytes).
void setContinuity(char* p, unsigned counter);

// The section of a table that starts in this packet and fits into it, with
// the given table id; empty otherwise.
std::string_view sectionOf(std::string_view p, unsigned tableId);
// The PID of the first program's PMT in a PAT section; -1 when none.
int pmtPidOf(std::string_view pat);
// The elementary streams of a PMT section, in its order: (type, PID).
std::vector<std::pair<unsigned, int>> streamsOf(std::string_view pmt);

// The presentation time stamp of the PES packet that starts in this packet,
// when it starts one and carries one.
std::optional<std::int64_t> ptsOf(std::string_view p);
// True when time stamp `a` is at or after `b`, across the clock's wrap
// (they are less than half the clock's span apart).
bool atOrAfter(std::int64_t a, std::int64_t b);

}  // namespace engine::ts
