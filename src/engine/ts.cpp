/*
 * Decodes packet fields by fixed offsets and masks and keeps no state between calls. sectionOf and
 * ptsOf both start from the offset that payloadStart works out. pmtPidOf and streamsOf take a
 * section such as sectionOf returns and read its header unchecked, so they need the 12 bytes that
 * it guarantees.
 */
#include "engine/ts.h"

#include <algorithm>

namespace engine::ts {
namespace {

// The cast keeps bytes from 0x80 up positive where char is signed.
unsigned byteAt(std::string_view p, std::size_t i) { return static_cast<unsigned char>(p[i]); }

}  // namespace

int pidOf(std::string_view p) { return static_cast<int>(((byteAt(p, 1) & 0x1F) << 8) | byteAt(p, 2)); }

bool startsUnit(std::string_view p) { return (byteAt(p, 1) & 0x40) != 0; }

std::size_t payloadStart(std::string_view p) {
  const unsigned control = (byteAt(p, 3) >> 4) & 0x3;
  if ((control & 0x1) == 0) return p.size();
  if ((control & 0x2) == 0) return 4;
  // An adaptation field length of 7 gives 12; the cap keeps an overlong length inside the packet.
  return std::min<std::size_t>(p.size(), 5 + byteAt(p, 4));
}

bool hasPayload(std::string_view p) { return (byteAt(p, 3) & 0x10) != 0; }

bool randomAccess(std::string_view p) {
  const unsigned control = (byteAt(p, 3) >> 4) & 0x3;
  // With a length of 0 there is no flags byte, so byte 5 must not be read as one.
  return (control & 0x2) != 0 && byteAt(p, 4) > 0 && (byteAt(p, 5) & 0x40) != 0;
}

unsigned continuityOf(std::string_view p) { return byteAt(p, 3) & 0x0F; }

void setContinuity(char* p, unsigned counter) {
  p[3] = static_cast<char>((static_cast<unsigned char>(p[3]) & 0xF0) | (counter & 0x0F));
}

std::string_view sectionOf(std::string_view p, unsigned tableId) {
  if (!startsUnit(p)) return {};
  std::size_t at = payloadStart(p);
  if (at >= p.size()) return {};
  at += 1 + byteAt(p, at);  // pointer field
  if (at + 3 > p.size() || byteAt(p, at) != tableId) return {};
  const std::size_t length = ((byteAt(p, at + 1) & 0x0F) << 8) | byteAt(p, at + 2);
  // At least 9 leaves room for the 8-byte header and the checksum, since the length counts from
  // the fourth byte.
  if (at + 3 + length > p.size() || length < 9) return {};
  return p.substr(at, 3 + length);
}

int pmtPidOf(std::string_view pat) {
  // Programs follow the 8-byte header, up to the 4-byte checksum.
  for (std::size_t i = 8; i + 4 <= pat.size() - 4; i += 4) {
    const unsigned program = (byteAt(pat, i) << 8) | byteAt(pat, i + 1);
    // Program 0 points to the network table, not to a PMT.
    if (program != 0) return static_cast<int>(((byteAt(pat, i + 2) & 0x1F) << 8) | byteAt(pat, i + 3));
  }
  return -1;
}

std::vector<std::pair<unsigned, int>> streamsOf(std::string_view pmt) {
  std::vector<std::pair<unsigned, int>> out;
  const std::size_t infoLength = ((byteAt(pmt, 10) & 0x0F) << 8) | byteAt(pmt, 11);
  const std::size_t end = pmt.size() - 4;  // the checksum
  for (std::size_t i = 12 + infoLength; i + 5 <= end;) {
    const int pid = static_cast<int>(((byteAt(pmt, i + 1) & 0x1F) << 8) | byteAt(pmt, i + 2));
    out.emplace_back(byteAt(pmt, i), pid);
    // Steps over the stream's descriptors; the fixed 5 bytes ensure progress.
    i += 5 + (((byteAt(pmt, i + 3) & 0x0F) << 8) | byteAt(pmt, i + 4));
  }
  return out;
}

std::optional<std::int64_t> ptsOf(std::string_view p) {
  if (!startsUnit(p)) return std::nullopt;
  const std::size_t at = payloadStart(p);
  // The start code, the stream id, the length, two bytes of flags, the
  // header's length and five bytes of time stamp.
  if (at + 14 > p.size()) return std::nullopt;
  if (byteAt(p, at) != 0 || byteAt(p, at + 1) != 0 || byteAt(p, at + 2) != 1) return std::nullopt;
  if ((byteAt(p, at + 7) & 0x80) == 0) return std::nullopt;
  const std::size_t t = at + 9;
  // The shifts drop the marker bits: 21 00 05 BF 21 (hex) gives 65536 + 24448 + 16 = 90000, one
  // second.
  return (static_cast<std::int64_t>((byteAt(p, t) >> 1) & 0x07) << 30) |
         (static_cast<std::int64_t>(byteAt(p, t + 1)) << 22) |
         (static_cast<std::int64_t>(byteAt(p, t + 2) >> 1) << 15) |
         (static_cast<std::int64_t>(byteAt(p, t + 3)) << 7) |
         static_cast<std::int64_t>(byteAt(p, t + 4) >> 1);
}

bool atOrAfter(std::int64_t a, std::int64_t b) {
  // Adding the span makes a negative remainder positive: a = 5 and b = kClockWrap - 5 give 10, so
  // a is later.
  const std::int64_t d = ((a - b) % kClockWrap + kClockWrap) % kClockWrap;
  return d < kClockWrap / 2;
}

}  // namespace engine::ts
