// impair: a relay on 127.0.0.1 that makes the network worse on purpose, for
// tests on a computer without traffic shaping. It relays UDP or TCP from its
// own port to a target port and loses, delays, caps or holds the traffic as
// told, one command a line on its standard input:
//
//   loss PERCENT [up|down]    UDP: drop that share of packets at random
//   delay MS [up|down]        hand each packet on that much later
//   jitter MS [up|down]       and vary the delay by up to that, either way
//   rate KBIT [up|down]       cap the rate (0: no cap) ...
//   queue BYTES [up|down]     ... with this many bytes waiting at most
//                             (UDP: beyond it packets are dropped; TCP: the
//                             source is no longer read)
//   blackhole on|off          UDP: drop everything; TCP: move nothing
//   stall on|off              TCP: hold every connection, read none
//   clear                     all of it back to a clean path
//   stats                     the counters, after the "ok"
//
// Up is from the clients to the target, down the way back; without a
// direction a command sets both. Each line is answered with one line, "ok"
// or "error: <why>", so a test can wait for the answer. On start it prints
// "listening 127.0.0.1:PORT" (or "error: <why>" and ends). It ends when its
// standard input ends.

#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "relay.h"
#include "util/text.h"

namespace {

const char kUsage[] =
    "usage: impair udp|tcp -listen PORT -target PORT [-seed N]\n"
    "  relays 127.0.0.1:PORT (0: a free port) to 127.0.0.1:TARGET; commands on standard input\n";

struct Options {
  impair::Protocol protocol = impair::Protocol::Udp;
  long long listen = 0;
  long long target = -1;
  long long seed = 1;
};

util::Result<Options> parse(const std::vector<std::string>& args) {
  Options o;
  if (args.empty() || (args[0] != "udp" && args[0] != "tcp")) return util::Error("udp or tcp comes first");
  o.protocol = args[0] == "udp" ? impair::Protocol::Udp : impair::Protocol::Tcp;
  for (size_t i = 1; i < args.size(); i += 2) {
    const std::string& name = args[i];
    if (i + 1 >= args.size()) return util::Error(name + " takes a value");
    long long* field = name == "-listen"   ? &o.listen
                       : name == "-target" ? &o.target
                       : name == "-seed"   ? &o.seed
                                           : nullptr;
    if (field == nullptr) return util::Error("unknown option " + name);
    if (!util::parseInt64(args[i + 1], field)) return util::Error(name + ": not a number: " + args[i + 1]);
  }
  if (o.listen < 0 || o.listen > 65535) return util::Error("-listen is a port from 0 to 65535");
  if (o.target < 1 || o.target > 65535) return util::Error("-target is a port from 1 to 65535");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  auto opts = parse(std::vector<std::string>(argv + 1, argv + argc));
  if (!opts) {
    std::fprintf(stderr, "impair: %s\n%s", opts.error().text.c_str(), kUsage);
    return 2;
  }
  auto relay = impair::Relay::open(opts->protocol, static_cast<int>(opts->listen),
                                   static_cast<int>(opts->target), static_cast<std::uint64_t>(opts->seed));
  if (!relay) {
    std::printf("error: %s\n", relay.error().text.c_str());
    return 1;
  }
  std::printf("listening 127.0.0.1:%d\n", (*relay)->port());
  std::fflush(stdout);
  return (*relay)->run() ? 0 : 1;
}
