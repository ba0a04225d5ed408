// The live run's copy of the stream, as the capture FFmpeg writes it, on its
// way to the relays: whatever the bytes and however relays come, read and go,
// a relay is only ever given whole packets that begin with the sync byte,
// past the program tables its first packet starts a key frame, and what
// waits for it stays within the queue's limit.
//
// The input is a script: each step is one byte; 0 feeds the next (second
// byte * 4 + 1) bytes as the copy, 1 starts a relay, 2 ends it, 3 lets it
// write the share (third byte / 255) of what waits for it.

#include <algorithm>
#include <string>

#include "engine/forward.h"
#include "engine/ts.h"
#include "fuzz_check.h"

namespace {

using engine::ts::kPacketSize;

int pidOf(const std::string& bytes, std::size_t at) {
  return ((static_cast<unsigned char>(bytes[at + 1]) & 0x1F) << 8) |
         static_cast<unsigned char>(bytes[at + 2]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Pieces in(data, size);
  engine::TsCopy copy;
  std::string written;  // what the current relay has taken
  bool relay = false;
  while (!in.empty()) {
    switch (in.byte() % 4) {
      case 0: {
        const std::size_t n = std::min<std::size_t>(in.byte() * 4u + 1, in.remaining().size());
        copy.feed(in.remaining().substr(0, n));
        for (std::size_t i = 0; i < n; i++) in.byte();
        break;
      }
      case 1:
        copy.attach();
        relay = true;
        written.clear();
        break;
      case 2:
        copy.detach();
        relay = false;
        break;
      case 3: {
        const std::string_view pending = copy.pending();
        const std::size_t n = pending.size() * in.byte() / 255;
        written.append(pending.substr(0, n));
        copy.consumed(n);
        break;
      }
    }
    if (!relay) {
      FUZZ_CHECK(copy.pending().empty());
      continue;
    }
    FUZZ_CHECK(copy.pending().size() <= engine::TsCopy::kQueueMax + 4 * kPacketSize);
    FUZZ_CHECK((written.size() + copy.pending().size()) % kPacketSize == 0);
    for (std::size_t at = 0; at + kPacketSize <= written.size(); at += kPacketSize) {
      FUZZ_CHECK(written[at] == 0x47);
    }
    // Past the tables (PATs, then the PMT's PID, each perhaps once more after
    // a drop that let the relay finish one), the first packet is the start
    // of a key frame. The PMT may share its PID with the picture.
    const auto key = [&](std::size_t at) {
      return (static_cast<unsigned char>(written[at + 1]) & 0x40) != 0 &&
             (static_cast<unsigned char>(written[at + 3]) & 0x20) != 0 &&
             static_cast<unsigned char>(written[at + 4]) > 0 &&
             (static_cast<unsigned char>(written[at + 5]) & 0x40) != 0;
    };
    std::size_t at = 0;
    while (at + kPacketSize <= written.size() && pidOf(written, at) == 0) at += kPacketSize;
    if (at + kPacketSize <= written.size()) {
      const int pmt = pidOf(written, at);
      while (at + kPacketSize <= written.size() &&
             (pidOf(written, at) == 0 || (pidOf(written, at) == pmt && !key(at)))) {
        at += kPacketSize;
      }
      if (at + kPacketSize <= written.size()) FUZZ_CHECK(key(at));
    }
  }
  return 0;
}
