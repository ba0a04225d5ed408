// The SRT sender against a libsrt listener made here on the loopback, and
// the reading of the site's SRT address.

#include "engine/srt_sender.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <srt/access_control.h>
#include <srt/srt.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/ports.h"
#include "support/srt_listener.h"
#include "support/wait.h"
#include "util/text.h"
#include "util/thread_annotations.h"

namespace {

using namespace std::chrono_literals;
using engine::parseSrtTarget;
using engine::SrtSender;
using engine::SrtTarget;
using testing_support::ListenerOptions;
using testing_support::TestListener;
using testing_support::waitUntil;

// ---------------------------------------------------------------------------
// The site's address.

struct TargetCase {
  // Becomes the last part of the gtest name through the lambda given to INSTANTIATE_TEST_SUITE_P,
  // so it must be unique in the table and hold only letters, digits and underscores.
  const char* name;
  // Null in the StreamIdTooLong row alone: its address is built at run time from kLongId, which no
  // literal in the table spells out.
  const char* address;
  // The passphrase set at the site, apart from one written in the address. Where both are given
  // this one wins, and the address's own leads to a warning.
  const char* passphrase;
  // Names an extra rendition. It joins the stream id after an underscore: "live/key" with "480p"
  // gives "live/key_480p". In the "#!::" form it goes on the r value, before ",m=publish", and an
  // empty stream id stays empty.
  const char* suffix;
  // Expected: an error (its text holds `error`), or these values.
  const char* error;
  // From here down to keyLength the error rows hold nulls and zeros, which are placeholders that
  // no check may read.
  const char* host;
  int port;
  const char* streamId;
  const char* usedPassphrase;
  // 16 unless the address asks for a length that is taken: pbkeylen=32 gives 32, while pbkeylen=20
  // leaves 16 and adds a warning.
  int keyLength;
  std::vector<const char*> warnings;  // a fragment of each warning, in order
};

// One byte more than the 512 a stream id may have, so the row fails on the length alone.
const std::string kLongId(513, 'a');

const TargetCase kTargetCases[] = {
    {"Plain",
     "srt://ingest.example.com:9000?streamid=live%2Fkey",
     "",
     "",
     nullptr,
     "ingest.example.com",
     9000,
     "live/key",
     "",
     16,
     {}},
    {"SchemeInCapitals", "SRT://10.0.0.1:1", "", "", nullptr, "10.0.0.1", 1, "", "", 16, {}},
    {"PlusIsBlank", "srt://h:9000?streamid=a+b%2Bc", "", "", nullptr, "h", 9000, "a b+c", "", 16, {}},
    {"AccessControlIdUnescaped",
     "srt://h:9000?streamid=#!::r=live/key,m=publish",
     "",
     "",
     nullptr,
     "h",
     9000,
     "#!::r=live/key,m=publish",
     "",
     16,
     {}},
    {"Ipv6", "srt://[::1]:9000?streamid=x", "", "", nullptr, "::1", 9000, "x", "", 16, {}},
    {"ExtraRendition",
     "srt://h:9000?streamid=live%2Fkey",
     "",
     "480p",
     nullptr,
     "h",
     9000,
     "live/key_480p",
     "",
     16,
     {}},
    {"ExtraRenditionAccessControl",
     "srt://h:9000?streamid=%23!::r=live/key,m=publish",
     "",
     "480p",
     nullptr,
     "h",
     9000,
     "#!::r=live/key_480p,m=publish",
     "",
     16,
     {}},
    {"ExtraRenditionWithoutStreamId", "srt://h:9000", "", "480p", nullptr, "h", 9000, "", "", 16, {}},
    {"SitePassphrase",
     "srt://h:9000?streamid=x",
     "0123456789ab",
     "",
     nullptr,
     "h",
     9000,
     "x",
     "0123456789ab",
     16,
     {}},
    {"ModeListener",
     "srt://h:9000?mode=listener&streamid=x",
     "",
     "",
     nullptr,
     "h",
     9000,
     "x",
     "",
     16,
     {"mode=listener is ignored"}},
    {"ModeRendezvous",
     "srt://h:9000?streamid=x&mode=rendezvous",
     "",
     "",
     nullptr,
     "h",
     9000,
     "x",
     "",
     16,
     {"mode=rendezvous is ignored"}},
    {"ModeCaller",
     "srt://h:9000?mode=caller",
     "",
     "",
     nullptr,
     "h",
     9000,
     "",
     "",
     16,
     {"mode=caller is ignored"}},
    {"ModeOddValue",
     "srt://h:9000?mode=%0Aevil",
     "",
     "",
     nullptr,
     "h",
     9000,
     "",
     "",
     16,
     {"mode is ignored"}},
    {"UnknownKeys",
     "srt://h:9000?foo=1&streamid=x&connect_timeout=1",
     "",
     "",
     nullptr,
     "h",
     9000,
     "x",
     "",
     16,
     {"\"foo\" is ignored", "\"connect_timeout\" is ignored"}},
    {"Latency",
     "srt://h:9000?latency=120000",
     "",
     "",
     nullptr,
     "h",
     9000,
     "",
     "",
     16,
     {"latency is ignored, it is 2000 ms"}},
    {"RepeatedKeyFirstCounts",
     "srt://h:9000?streamid=first&streamid=second",
     "",
     "",
     nullptr,
     "h",
     9000,
     "first",
     "",
     16,
     {"a repeated \"streamid\""}},
    {"AddressPassphraseWhenSiteHasNone",
     "srt://h:9000?passphrase=abcdefghijkl&pbkeylen=32",
     "",
     "",
     nullptr,
     "h",
     9000,
     "",
     "abcdefghijkl",
     32,
     {"the passphrase given in it is used"}},
    {"SitePassphraseWins",
     "srt://h:9000?passphrase=abcdefghijkl",
     "0123456789ab",
     "",
     nullptr,
     "h",
     9000,
     "",
     "0123456789ab",
     16,
     {"its passphrase is ignored"}},
    {"OddKeyLength",
     "srt://h:9000?pbkeylen=20",
     "",
     "",
     nullptr,
     "h",
     9000,
     "",
     "",
     16,
     {"pbkeylen is ignored"}},
    {"Path", "srt://h:9000/live?streamid=x", "", "", nullptr, "h", 9000, "x", "", 16, {"the path"}},
    {"OtherScheme",
     "rtmp://h:1935/live",
     "",
     "",
     "not an srt:// address",
     nullptr,
     0,
     nullptr,
     nullptr,
     0,
     {}},
    {"NoPort", "srt://h?streamid=x", "", "", "port", nullptr, 0, nullptr, nullptr, 0, {}},
    {"PortZero", "srt://h:0", "", "", "bad port", nullptr, 0, nullptr, nullptr, 0, {}},
    {"PortTooLarge", "srt://h:65536", "", "", "bad port", nullptr, 0, nullptr, nullptr, 0, {}},
    {"PortNotANumber", "srt://h:+90", "", "", "bad port", nullptr, 0, nullptr, nullptr, 0, {}},
    {"NoHost", "srt://:9000", "", "", "bad host", nullptr, 0, nullptr, nullptr, 0, {}},
    {"UserInfo", "srt://user@h:9000", "", "", "bad host", nullptr, 0, nullptr, nullptr, 0, {}},
    {"Ipv6WithoutPort", "srt://[::1]9000", "", "", "port", nullptr, 0, nullptr, nullptr, 0, {}},
    {"StreamIdBadEscape",
     "srt://h:9000?streamid=%zz",
     "",
     "",
     "the stream id does not decode",
     nullptr,
     0,
     nullptr,
     nullptr,
     0,
     {}},
    {"StreamIdTooLong", nullptr, "", "", "longer than 512 bytes", nullptr, 0, nullptr, nullptr, 0, {}},
    {"PassphraseTooShort",
     "srt://h:9000",
     "short",
     "",
     "10 to 79 characters",
     nullptr,
     0,
     nullptr,
     nullptr,
     0,
     {}},
};

// gtest finds this by argument-dependent lookup. Without it a failing case would be shown as a
// dump of the struct's raw bytes.
void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.name; }

class SrtTargetTable : public ::testing::TestWithParam<TargetCase> {};

TEST_P(SrtTargetTable, Reads) {
  const TargetCase& c = GetParam();
  const std::string address =
      c.address != nullptr ? c.address : "srt://h:9000?streamid=" + kLongId;  // StreamIdTooLong
  const auto t = parseSrtTarget(address, c.passphrase, c.suffix);
  if (c.error != nullptr) {
    // An assertion that ends the test, because error() is read on the next line and there is none
    // when the address was accepted.
    ASSERT_FALSE(t.ok()) << address;
    EXPECT_TRUE(util::contains(t.error().text, c.error)) << t.error().text;
    // Must leave here: the expected strings of an error row are null, and comparing a std::string
    // with a null pointer is undefined.
    return;
  }
  ASSERT_TRUE(t.ok()) << t.error().text;
  EXPECT_EQ(t->host, c.host);
  EXPECT_EQ(t->port, c.port);
  EXPECT_EQ(t->streamId, c.streamId);
  EXPECT_EQ(t->passphrase, c.usedPassphrase);
  EXPECT_EQ(t->keyLength, c.keyLength);
  // The same in each accepted row, whatever the address asks for: the Latency row gives
  // latency=120000 and still gets 2000.
  EXPECT_EQ(t->latencyMs, 2000);
  // Likewise fixed: connect_timeout=1 in the UnknownKeys row yields a warning and leaves this at
  // 8000.
  EXPECT_EQ(t->connectTimeoutMs, 8000);
  // The count must match exactly, so an unexpected extra warning fails the case too. It ends the
  // test on a mismatch because the loop below indexes both lists by the expected size.
  ASSERT_EQ(t->warnings.size(), c.warnings.size()) << util::join(t->warnings, " / ");
  for (std::size_t i = 0; i < c.warnings.size(); i++) {
    EXPECT_TRUE(util::contains(t->warnings[i], c.warnings[i])) << t->warnings[i];
  }
  // A warning names keys, never a secret value.
  for (const std::string& w : t->warnings) EXPECT_FALSE(util::contains(w, "abcdefghijkl")) << w;
}

INSTANTIATE_TEST_SUITE_P(Cases, SrtTargetTable, ::testing::ValuesIn(kTargetCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Made-up transport stream packets: the sync byte, then a running count.
std::string tsPackets(std::size_t count, std::uint32_t first = 0) {
  // 188 bytes is the fixed size of a transport stream packet, so the result is whole packets by
  // construction.
  std::string out(count * 188, '\0');
  for (std::size_t i = 0; i < count; i++) {
    char* p = out.data() + i * 188;
    p[0] = 0x47;
    const std::uint32_t n = first + static_cast<std::uint32_t>(i);
    // Byte j holds one of the four bytes of n, plus j, so packets with different numbers differ.
    // Packet 1 has 1 + 4 = 5 at j = 4 where packet 0 has 4; packet 256 matches packet 0 there but
    // has 1 + 1 = 2 at j = 1 instead of 1. A lost or swapped packet therefore shows in a
    // comparison.
    for (std::size_t j = 1; j < 188; j++) p[j] = static_cast<char>((n >> (8 * (j % 4))) + j);
  }
  return out;
}

SrtTarget targetFor(const std::string& address, const std::string& passphrase = "") {
  auto t = parseSrtTarget(address, passphrase);
  // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns a
  // value. After a failure the caller gets a default target.
  EXPECT_TRUE(t.ok()) << t.error().text;
  return t.valueOr(SrtTarget{});
}

constexpr std::int64_t kRate = 4'000'000;  // bit/s

// ---------------------------------------------------------------------------

// Everything sent arrives exactly and in order, the held remainder of fewer
// than seven packets included, with the stream id and the passphrase the
// listener asks for; meanwhile figures() shows the connection at work.
// The share of packets sent again is taken over the last samples only: a
// burst of repeats weighs on it while it is in the window and not after.
TEST(RecentShare, OverTheLastSamples) {
  // Three samples in the window mean the share is taken between the newest and the one two before
  // it. At {40, 300} the base is {0, 100}, giving 40 of 200, or 20 percent.
  engine::RecentShare share(3);
  const struct {
    // Running totals since the start, not amounts per sample; add() works with their differences.
    std::uint64_t repeated, sent;
    double want;
  } samples[] = {
      {0, 0, 0},          // nothing yet
      {0, 100, 0},        // 100 sent, none again
      {20, 200, 10},      // 20 of 200 since the first sample
      {40, 300, 20},      // the first sample leaves: 40 of 200
      {40, 400, 10},      // 20 of 200
      {40, 500, 0},       // the burst has left the window
      {40, 500, 0},       // no repeats in the window
      {1040, 1000, 100},  // more repeats than packets reads as all of them
  };
  // The rows build on each other through the one `share`, so their order matters. The last has
  // 1000 repeats against 500 packets since {40, 500}, which is held at 100 instead of reading 200.
  for (const auto& s : samples) {
    SCOPED_TRACE(std::to_string(s.repeated) + " of " + std::to_string(s.sent));
    EXPECT_DOUBLE_EQ(share.add(s.repeated, s.sent), s.want);
  }
}

TEST(SrtSenderTasks, DeliversEveryByteInOrder) {
  const std::string pass = "correct horse battery";
  TestListener site({pass, ""});
  ASSERT_GT(site.port(), 0);
  SrtSender sender(targetFor(site.address("?streamid=live%2Fkey"), pass), kRate);
  // A util::Status holds something only on failure, so false means success. gtest evaluates the
  // streamed text only when the assertion fails, which is when there is an error to read.
  const util::Status opened = sender.open();
  ASSERT_FALSE(opened) << opened->text;
  // The escape is gone by the time the id reaches the site: "live%2Fkey" in the address arrives as
  // "live/key".
  EXPECT_EQ(site.streamIds(), std::vector<std::string>{"live/key"});

  // About 300 KB in pieces of 1 to 13 packets, ending with 3 packets that
  // do not fill a message.
  const std::size_t packets = 7 * 228 + 3;
  const std::string stream = tsPackets(packets);
  std::size_t at = 0;
  // k runs 1 to 13 and starts again, so most pieces do not end on a message boundary and the
  // sender has to join packets across calls. Seventeen rounds of 91 packets and then pieces of 1
  // to 9 leave seven packets, to which the last piece is cut.
  for (std::size_t k = 1; at < stream.size(); k = k % 13 + 1) {
    const std::size_t n = std::min(k * 188, stream.size() - at);
    const util::Status sent = sender.send(std::string_view(stream).substr(at, n));
    ASSERT_FALSE(sent) << sent->text;
    at += n;
  }
  // 300,048 bytes, the 228 full messages. Waiting for the whole stream here could time out, as the
  // last three packets need not leave before close().
  const std::size_t whole = stream.size() - 3 * 188;
  ASSERT_TRUE(waitUntil([&] { return site.receivedSize() >= whole; }, 20s)) << site.receivedSize();

  // Taken while the connection is open, because figures() is no longer valid once close() has run.
  const engine::NetworkFigures f = sender.figures();
  EXPECT_TRUE(f.valid);
  EXPECT_GT(f.sendKbps, 0);
  EXPECT_GT(f.inputKbps, 0);
  EXPECT_GE(f.rttMs, 0);
  EXPECT_EQ(f.droppedFull, 0u);
  // Counts messages, not transport stream packets, hence 228 and not 1596. It is polled because an
  // acknowledgement comes back some time after the data has arrived.
  EXPECT_TRUE(waitUntil([&] { return sender.figures().acknowledged == 228; }))
      << sender.figures().acknowledged;

  // Also sends the three packets left over, 564 bytes, which the wait below needs to reach the
  // full size.
  sender.close();
  EXPECT_FALSE(sender.figures().valid);
  ASSERT_TRUE(waitUntil([&] { return site.receivedSize() >= stream.size(); }, 20s)) << site.receivedSize();
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both binary strings of 300 KB on a
  // mismatch.
  EXPECT_TRUE(site.received() == stream);
}

// figures() from another task while one sends: the count of acknowledged
// packets only grows, up to every message sent.
TEST(SrtSenderTasks, FiguresFromAnotherTask) {
  TestListener site;
  ASSERT_GT(site.port(), 0);
  SrtSender sender(targetFor(site.address()), kRate);
  const util::Status opened = sender.open();
  ASSERT_FALSE(opened) << opened->text;

  // The watcher only sets these flags, and they are judged after join(), when it can no longer
  // change them.
  std::atomic<bool> stop{false};
  std::atomic<bool> wentBack{false};
  std::atomic<bool> invalid{false};
  std::thread watcher([&] {
    std::uint64_t last = 0;
    while (!stop) {
      const engine::NetworkFigures f = sender.figures();
      if (!f.valid) invalid = true;
      if (f.acknowledged < last) wentBack = true;
      last = f.acknowledged;
    }
  });
  // 28 packets fill exactly four messages, so nothing is held back between sends and 50 sends make
  // the 200 acknowledged below.
  const std::string piece = tsPackets(7 * 4);
  for (int i = 0; i < 50; i++) {
    const util::Status sent = sender.send(piece);
    // Not ASSERT: returning from the test here would destroy a thread that is still joinable,
    // which ends the whole program.
    EXPECT_FALSE(sent) << sent->text;
  }
  EXPECT_TRUE(waitUntil([&] { return sender.figures().acknowledged == 200; }))
      << sender.figures().acknowledged;
  // Has to come before join(), as the watcher loops until it sees this.
  stop = true;
  watcher.join();
  EXPECT_FALSE(wentBack);
  EXPECT_FALSE(invalid);
}

// open() fails with the cause; a refusal by the site carries its tag.
struct OpenFailure {
  const char* name;
  // What the listener demands or refuses; the query and passphrase below are the caller's side of
  // the same case.
  ListenerOptions site;
  const char* query;
  const char* passphrase;
  bool rejected;       // the site answered and refused
  const char* reason;  // in the error text
};

void PrintTo(const OpenFailure& c, std::ostream* os) { *os << c.name; }

class SrtSenderOpen : public ::testing::TestWithParam<OpenFailure> {};

TEST_P(SrtSenderOpen, FailsWithTheCause) {
  const OpenFailure& c = GetParam();
  TestListener site(c.site);
  ASSERT_GT(site.port(), 0);
  SrtSender sender(targetFor(site.address(c.query), c.passphrase), kRate);
  const util::Status err = sender.open();
  ASSERT_TRUE(err);
  // The tag is compared by address, so it tells a refusal by the site from other failures without
  // relying on the wording of the text.
  EXPECT_EQ(err->tag == &engine::kSenderRejected, c.rejected) << err->text;
  EXPECT_TRUE(util::contains(err->text, c.reason)) << err->text;
  EXPECT_TRUE(util::contains(err->text, "127.0.0.1:" + std::to_string(site.port()))) << err->text;
  // A failed open() must leave no socket behind.
  EXPECT_EQ(sender.socket(), -1);
  EXPECT_FALSE(site.accepted());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SrtSenderOpen,
    ::testing::Values(
        OpenFailure{
            "WrongPassphrase", {"the site's passphrase", ""}, "", "not the passphrase", true, "passphrase"},
        OpenFailure{"NoPassphrase", {"the site's passphrase", ""}, "", "", true, "rejected"},
        OpenFailure{"StreamIdRefused", {"", "nobody"}, "?streamid=nobody", "", true, "stream id not found"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SrtSender, ClosedPortIsAnError) {
  // A datagram port, since SRT runs over UDP.
  const int port = testing_support::freePort(SOCK_DGRAM);
  ASSERT_GT(port, 0);
  SrtTarget t = targetFor("srt://127.0.0.1:" + std::to_string(port) + "?streamid=x");
  // Nothing listens on the port, so the attempt may last as long as its time-out. One second
  // replaces the parsed 8000 ms to keep the test short.
  t.connectTimeoutMs = 1000;
  SrtSender sender(t, kRate);
  const util::Status err = sender.open();
  ASSERT_TRUE(err);
  EXPECT_EQ(sender.socket(), -1);
}

TEST(SrtSender, UnresolvableHostIsAnError) {
  // The .invalid top-level domain is reserved and never resolves. Reading the address still
  // succeeds, so the failure comes from open().
  SrtSender sender(targetFor("srt://no-such-host.invalid:9000"), kRate);
  const util::Status err = sender.open();
  ASSERT_TRUE(err);
  EXPECT_TRUE(util::contains(err->text, "cannot resolve no-such-host.invalid")) << err->text;
}

// An address that asks for a listener still gives a caller: it connects to
// the port named, and the only port it takes is its own caller's.
TEST(SrtSenderTasks, ListenerModeInTheAddressStillCalls) {
  TestListener site;
  ASSERT_GT(site.port(), 0);
  const auto t = parseSrtTarget(site.address("?mode=listener&streamid=x"), "");
  ASSERT_TRUE(t.ok());
  ASSERT_EQ(t->warnings.size(), 1u);
  EXPECT_TRUE(util::contains(t->warnings[0], "mode=listener")) << t->warnings[0];

  // Taken after the listener is bound, so its port is already in the list and only ports opened by
  // the sender can be new.
  const std::vector<int> before = testing_support::boundUdpPorts(getpid());
  SrtSender sender(*t, kRate);
  const util::Status opened = sender.open();
  ASSERT_FALSE(opened) << opened->text;
  EXPECT_EQ(srt_getsockstate(sender.socket()), SRTS_CONNECTED);
  sockaddr_storage own{};
  // Passed in as the size of the buffer and overwritten with the size of the address, so it must
  // be set before the call.
  int len = sizeof own;
  ASSERT_EQ(srt_getsockname(sender.socket(), reinterpret_cast<sockaddr*>(&own), &len), 0);
  const int ownPort = ntohs(reinterpret_cast<sockaddr_in*>(&own)->sin_port);
  EXPECT_NE(ownPort, site.port());
  // Sockets of earlier tests may still be closing in the background, so
  // ports may have gone since `before`; none may have come but the caller's.
  for (int port : testing_support::boundUdpPorts(getpid())) {
    EXPECT_TRUE(port == ownPort || std::find(before.begin(), before.end(), port) != before.end()) << port;
  }

  // Ten full messages, so all of it can arrive without a close() to send a remainder.
  const std::string stream = tsPackets(70);
  const util::Status sent = sender.send(stream);
  ASSERT_FALSE(sent) << sent->text;
  ASSERT_TRUE(waitUntil([&] { return site.receivedSize() >= stream.size(); }, 20s)) << site.receivedSize();
  EXPECT_EQ(site.streamIds(), std::vector<std::string>{"x"});
}

// A site that goes away fails the next sends, so the caller can connect
// again.
TEST(SrtSenderTasks, SendFailsOnceTheSiteIsGone) {
  // Held by pointer so that the listener can be destroyed in the middle of the test while the
  // sender lives on.
  auto site = std::make_unique<TestListener>();
  ASSERT_GT(site->port(), 0);
  SrtSender sender(targetFor(site->address()), kRate);
  const util::Status opened = sender.open();
  ASSERT_FALSE(opened) << opened->text;
  // The caller's open() can return before the listener has taken the connection; without this wait
  // the site might go away before it ever had the connection.
  ASSERT_TRUE(waitUntil([&] { return site->accepted(); }));
  site.reset();
  const std::string stream = tsPackets(7);
  // Sends again and again, because the loss of the site is noticed only after a while and the
  // first sends may still succeed.
  EXPECT_TRUE(waitUntil([&] { return sender.send(stream).has_value(); }));
}

// Before open() and after close() there is nothing to send to or measure.
TEST(SrtSender, UnconnectedSenderRefusesToSend) {
  SrtSender sender(targetFor("srt://127.0.0.1:9"), kRate);
  EXPECT_FALSE(sender.figures().valid);
  EXPECT_TRUE(sender.send(tsPackets(7)));
  // Closing must be harmless both without an earlier open() and a second time.
  sender.close();
  sender.close();
}

TEST(SrtSenderTasks, RefusesPiecesOfPackets) {
  TestListener site;
  ASSERT_GT(site.port(), 0);
  SrtSender sender(targetFor(site.address()), kRate);
  const util::Status opened = sender.open();
  ASSERT_FALSE(opened) << opened->text;
  // One packet of 188 bytes and 12 bytes of the next: a length that is no multiple of 188 is
  // refused even on an open connection.
  const util::Status err = sender.send(tsPackets(2).substr(0, 200));
  ASSERT_TRUE(err);
  EXPECT_TRUE(util::contains(err->text, "not whole")) << err->text;
}

}  // namespace
