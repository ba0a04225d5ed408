// The splice of two renditions' copies into one connection: whatever the
// bytes of either copy and whenever a change is asked for, only whole
// packets that begin with the sync byte go out, each PID's continuity
// counter runs on from packet to packet, and nothing goes out that neither
// copy brought.
//
// The input is a script: each step is one byte; 0 and 1 feed the copy of
// that number with the next (second byte % 8 + 1) packets' worth of bytes,
// 2 asks for the copy named by the second byte's lowest bit.

#include <map>
#include <string>

#include "engine/splice.h"
#include "engine/ts.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Pieces in(data, size);
  engine::Splicer splicer;
  std::string out;
  std::size_t fed = 0;
  std::map<int, unsigned> counters;
  while (!in.empty()) {
    const unsigned op = in.byte() % 3;
    if (op == 2) {
      splicer.want(in.byte() & 1);
      continue;
    }
    const std::size_t n =
        std::min<std::size_t>((in.byte() % 8 + 1) * engine::ts::kPacketSize, in.remaining().size());
    const std::size_t before = out.size();
    splicer.feed(static_cast<int>(op), in.remaining().substr(0, n), out);
    fed += n;
    for (std::size_t i = 0; i < n; i++) in.byte();
    FUZZ_CHECK(out.size() % engine::ts::kPacketSize == 0);
    FUZZ_CHECK(out.size() <= fed);
    for (std::size_t at = before; at < out.size(); at += engine::ts::kPacketSize) {
      const std::string_view p = std::string_view(out).substr(at, engine::ts::kPacketSize);
      FUZZ_CHECK(p.front() == engine::ts::kSync);
      const int pid = engine::ts::pidOf(p);
      const unsigned cc = engine::ts::continuityOf(p);
      if (const auto it = counters.find(pid); it != counters.end()) {
        FUZZ_CHECK(cc == (engine::ts::hasPayload(p) ? (it->second + 1) & 0x0F : it->second));
      }
      counters[pid] = cc;
    }
  }
  return 0;
}
