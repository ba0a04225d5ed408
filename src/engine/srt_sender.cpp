#include "engine/srt_sender.h"

#include <netdb.h>
#include <srt/access_control.h>
#include <srt/srt.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <set>
#include <thread>
#include <utility>

#include "engine/args.h"
#include "engine/ts.h"
#include "util/text.h"
#include "util/url.h"

namespace engine {
namespace {

constexpr std::size_t kStreamIdMax = 512;
constexpr std::size_t kPassphraseMin = 10;
constexpr std::size_t kPassphraseMax = 79;

// libsrt is started once for the process and cleaned up at its end.
void useLibrary() {
  static const struct Library {
    Library() {
      srt_startup();
      // Failures reach the encoder as error values; the library's own lines
      // on the standard error would only repeat them.
      srt_setloglevel(LOG_CRIT);
    }
    ~Library() { srt_cleanup(); }
  } library;
}

std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string lastError() { return lowerFirst(srt_getlasterror_str()); }

util::Error badAddress(const std::string& why) { return util::Error("srt address: " + why); }

bool nameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' || c == '_';
}

bool v6Char(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '.'; }

// The extra rendition's stream id, through extraTarget's rewrite of an
// escaped "streamid=" value.
std::string extraStreamId(const std::string& id, std::string_view suffix) {
  constexpr std::string_view key = "streamid=";
  const std::string rewritten = extraTarget(std::string(key) + util::queryEscape(id), std::string(suffix));
  const std::string_view value = std::string_view(rewritten).substr(key.size());
  return util::queryUnescape(value).value_or(std::string(value));
}

// What a site's answer code (srt_setrejectreason on its side) says.
std::string siteReason(int code) {
  static constexpr std::pair<int, const char*> kReasons[] = {
      {SRT_REJX_BAD_REQUEST, "bad request"},
      {SRT_REJX_UNAUTHORIZED, "unauthorized"},
      {SRT_REJX_OVERLOAD, "overloaded"},
      {SRT_REJX_FORBIDDEN, "forbidden"},
      {SRT_REJX_NOTFOUND, "stream id not found"},
      {SRT_REJX_BAD_MODE, "mode not supported"},
      {SRT_REJX_UNACCEPTABLE, "parameters unacceptable"},
      {SRT_REJX_CONFLICT, "stream already in use"},
      {SRT_REJX_NOTSUP_MEDIA, "media type not supported"},
      {SRT_REJX_LOCKED, "locked"},
      {SRT_REJX_FAILED_DEPEND, "failed dependency"},
      {SRT_REJX_ISE, "internal server error"},
      {SRT_REJX_UNIMPLEMENTED, "not implemented"},
      {SRT_REJX_GW, "gateway error"},
      {SRT_REJX_DOWN, "service down"},
      {SRT_REJX_VERSION, "version not supported"},
      {SRT_REJX_NOROOM, "no room"},
  };
  for (const auto& [c, text] : kReasons) {
    if (c == code) return text;
  }
  return util::format("code %d", code);
}

// The reason libsrt gives for a connection that failed, when the peer
// answered and refused it; empty when it did not (no answer, a system error).
std::string rejection(int reason) {
  switch (reason) {
    case SRT_REJ_UNKNOWN:
    case SRT_REJ_SYSTEM:
    case SRT_REJ_TIMEOUT:
    case SRT_REJ_CLOSE:
    case SRT_REJ_RESOURCE:
    case SRT_REJ_IPE: return "";
    default: break;
  }
  if (reason >= SRT_REJC_PREDEFINED) return "the site refused it: " + siteReason(reason);
  return lowerFirst(srt_rejectreason_str(reason));
}

std::string endpoint(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return util::format("[%s]:%d", host.c_str(), port);
  return util::format("%s:%d", host.c_str(), port);
}

}  // namespace

util::Result<SrtTarget> parseSrtTarget(std::string_view address, std::string_view passphrase,
                                       std::string_view extraSuffix) {
  constexpr std::string_view scheme = "srt://";
  if (address.size() < scheme.size() || util::toLower(address.substr(0, scheme.size())) != scheme) {
    return badAddress("not an srt:// address");
  }
  std::string_view rest = address.substr(scheme.size());
  const std::size_t queryAt = rest.find('?');
  const std::string_view query = queryAt == std::string_view::npos ? "" : rest.substr(queryAt + 1);
  rest = rest.substr(0, queryAt);
  const std::size_t pathAt = rest.find('/');
  const std::string_view path = pathAt == std::string_view::npos ? "" : rest.substr(pathAt);
  const std::string_view authority = rest.substr(0, pathAt);

  SrtTarget t;
  std::string_view portText;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos || close + 1 >= authority.size() || authority[close + 1] != ':') {
      return badAddress("the host must be followed by a port");
    }
    const std::string_view host = authority.substr(1, close - 1);
    if (host.empty() || !std::all_of(host.begin(), host.end(), v6Char)) return badAddress("bad host");
    t.host = std::string(host);
    portText = authority.substr(close + 2);
  } else {
    const std::size_t colon = authority.rfind(':');
    if (colon == std::string_view::npos) return badAddress("the host must be followed by a port");
    const std::string_view host = authority.substr(0, colon);
    if (host.empty() || !std::all_of(host.begin(), host.end(), nameChar)) return badAddress("bad host");
    t.host = std::string(host);
    portText = authority.substr(colon + 1);
  }
  long long port = 0;
  if (portText.empty() ||
      !std::all_of(portText.begin(), portText.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      !util::parseInt64(portText, &port) || port < 1 || port > 65535) {
    return badAddress("bad port");
  }
  t.port = static_cast<int>(port);
  if (!path.empty() && path != "/")
    t.warnings.emplace_back("srt address: the path after the port is ignored");

  std::string addressPassphrase;
  bool hasStreamId = false;
  std::set<std::string> seen;
  for (const std::string& pair : util::split(query, '&')) {
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    const std::string rawKey = pair.substr(0, eq);
    const std::string rawValue = eq == std::string::npos ? "" : pair.substr(eq + 1);
    const std::optional<std::string> key = util::queryUnescape(rawKey);
    if (!key) {
      t.warnings.emplace_back("srt address: a key that does not decode is ignored");
      continue;
    }
    if (!seen.insert(*key).second) {
      t.warnings.emplace_back("srt address: a repeated " + util::goQuote(*key) + " is ignored");
      continue;
    }
    const std::optional<std::string> value = util::queryUnescape(rawValue);
    if (*key == "streamid") {
      if (!value) return badAddress("the stream id does not decode");
      t.streamId = *value;
      hasStreamId = true;
    } else if (*key == "mode") {
      const std::string mode = value.value_or("");
      const bool known = mode == "caller" || mode == "listener" || mode == "rendezvous";
      t.warnings.emplace_back("srt address: " + (known ? "mode=" + mode : std::string("mode")) +
                              " is ignored, the encoder always connects as a caller");
    } else if (*key == "passphrase") {
      if (!passphrase.empty()) {
        t.warnings.emplace_back("srt address: its passphrase is ignored, the site's own is used");
      } else if (!value) {
        return badAddress("the passphrase does not decode");
      } else {
        addressPassphrase = *value;
        t.warnings.emplace_back("srt address: the passphrase given in it is used");
      }
    } else if (*key == "pbkeylen") {
      long long n = 0;
      if (value && util::parseInt64(*value, &n) && (n == 16 || n == 24 || n == 32)) {
        t.keyLength = static_cast<int>(n);
      } else {
        t.warnings.emplace_back("srt address: pbkeylen is ignored, it is not 16, 24 or 32");
      }
    } else if (*key == "latency") {
      t.warnings.push_back(util::format("srt address: latency is ignored, it is %d ms", kSrtLatencyMs));
    } else {
      t.warnings.emplace_back("srt address: " + util::goQuote(*key) + " is ignored");
    }
  }

  // An address without a stream id stays without one.
  if (!extraSuffix.empty() && hasStreamId) t.streamId = extraStreamId(t.streamId, extraSuffix);
  if (t.streamId.size() > kStreamIdMax) {
    return badAddress(util::format("the stream id is longer than %zu bytes", kStreamIdMax));
  }
  t.passphrase = passphrase.empty() ? addressPassphrase : std::string(passphrase);
  if (!t.passphrase.empty() &&
      (t.passphrase.size() < kPassphraseMin || t.passphrase.size() > kPassphraseMax)) {
    return util::Error(util::format("srt: the passphrase must be %zu to %zu characters long", kPassphraseMin,
                                    kPassphraseMax));
  }
  return t;
}

SrtSender::SrtSender(SrtTarget target, std::int64_t streamBitsPerSecond)
    : target_(std::move(target)), streamRate_(std::max<std::int64_t>(streamBitsPerSecond, 0)) {}

SrtSender::~SrtSender() { close(); }

util::Status SrtSender::connectTo(const void* addr, int len, int timeoutMs) {
  const SRTSOCKET s = srt_create_socket();
  if (s == SRT_INVALID_SOCK) return util::Error("srt: " + lastError());

  const int live = SRTT_LIVE;
  const bool no = false;
  const int latency = target_.latencyMs;
  const std::int64_t relative = 0;
  const std::int64_t estimated = 0;
  const std::int64_t floor = streamRate_ / 8;  // bytes per second
  const int overhead = 25;
  struct Option {
    SRT_SOCKOPT name;
    const void* value;
    int size;
    const char* what;
  };
  // Live mode first: it sets the other options to their live defaults.
  std::vector<Option> options = {
      {SRTO_TRANSTYPE, &live, sizeof live, "live mode"},
      {SRTO_SNDSYN, &no, sizeof no, "sending without waiting"},
      {SRTO_CONNTIMEO, &timeoutMs, sizeof timeoutMs, "the connection time-out"},
      {SRTO_LATENCY, &latency, sizeof latency, "the latency"},
      {SRTO_PEERLATENCY, &latency, sizeof latency, "the site's latency"},
      {SRTO_MAXBW, &relative, sizeof relative, "the bandwidth ceiling"},
      {SRTO_INPUTBW, &estimated, sizeof estimated, "the input rate"},
      {SRTO_MININPUTBW, &floor, sizeof floor, "the least input rate"},
      {SRTO_OHEADBW, &overhead, sizeof overhead, "the overhead for repeats"},
  };
  if (!target_.streamId.empty()) {
    options.push_back(
        {SRTO_STREAMID, target_.streamId.data(), static_cast<int>(target_.streamId.size()), "the stream id"});
  }
  if (!target_.passphrase.empty()) {
    options.push_back({SRTO_PASSPHRASE, target_.passphrase.data(),
                       static_cast<int>(target_.passphrase.size()), "the passphrase"});
    options.push_back({SRTO_PBKEYLEN, &target_.keyLength, sizeof target_.keyLength, "the key length"});
  }
  for (const Option& o : options) {
    if (srt_setsockflag(s, o.name, o.value, o.size) != 0) {
      const std::string err = lastError();
      srt_close(s);
      return util::Error(util::format("srt: cannot set %s: %s", o.what, err.c_str()));
    }
  }

  {
    util::MutexLock l(connectMu_);
    if (interrupted_) {
      srt_close(s);
      return util::Error("srt: the connection was given up");
    }
  }
  // The connection is made without waiting in the library, and watched
  // here every 20 ms, so that interrupt() ends it at once (a blocking
  // srt_connect waits out its time-out whatever happens to the socket).
  const bool noWait = false;
  srt_setsockflag(s, SRTO_RCVSYN, &noWait, sizeof noWait);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  int connected = srt_connect(s, static_cast<const sockaddr*>(addr), len);
  std::string err = connected == SRT_ERROR ? lastError() : "";
  bool interrupted = false;
  for (;;) {
    {
      util::MutexLock l(connectMu_);
      interrupted = interrupted_;
    }
    if (interrupted || connected == SRT_ERROR) break;
    const SRT_SOCKSTATUS state = srt_getsockstate(s);
    if (state == SRTS_CONNECTED) break;
    if (state != SRTS_CONNECTING && state != SRTS_OPENED) {
      connected = SRT_ERROR;
      const int reason = srt_getrejectreason(s);
      err = reason == SRT_REJ_UNKNOWN || reason == SRT_REJ_TIMEOUT
                ? "connection setup failure"
                : "connection setup failure: connection rejected";
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      connected = SRT_ERROR;
      err = "connection setup failure: connection timed out";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (interrupted) {
    srt_close(s);
    return util::Error("srt: the connection was given up");
  }
  if (connected == SRT_ERROR) {
    const std::string refused = rejection(srt_getrejectreason(s));
    srt_close(s);
    const std::string where = endpoint(target_.host, target_.port);
    if (!refused.empty()) {
      return util::Error(
          util::format("srt: cannot connect to %s: %s (%s)", where.c_str(), err.c_str(), refused.c_str()),
          &kSenderRejected);
    }
    return util::Error(util::format("srt: cannot connect to %s: %s", where.c_str(), err.c_str()));
  }
  sock_.store(s);
  return std::nullopt;
}

util::Status SrtSender::open() {
  if (sock_.load() >= 0) return util::Error("srt: already connected");
  useLibrary();

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(target_.port);
  if (int rc = getaddrinfo(target_.host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return util::Error(util::format("srt: cannot resolve %s: %s", target_.host.c_str(), gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(found, freeaddrinfo);

  // Each address of the host in turn, all of them within one connection
  // time-out; a refusal is the site's answer and ends the attempt.
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(target_.connectTimeoutMs);
  util::Status err;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (err && left <= 0) break;
    err = connectTo(a->ai_addr, static_cast<int>(a->ai_addrlen),
                    static_cast<int>(std::max<long long>(left, 1)));
    if (!err) {
      held_.clear();
      util::MutexLock l(mu_);
      lastAt_ = Clock::now();
      lastGiven_ = given_.load();
      lastSent_ = 0;
      lastRepeated_ = 0;
      lastPackets_ = 0;
      lastLost_ = 0;
      acknowledged_ = 0;
      return std::nullopt;
    }
    if (err->tag == &kSenderRejected) break;
  }
  if (!err) err = util::Error("srt: " + target_.host + " has no address");
  return err;
}

util::Status SrtSender::setStreamRate(std::int64_t bitsPerSecond) {
  const int s = sock_.load();
  if (s < 0) return util::Error("srt: not connected");
  const std::int64_t floor = std::max<std::int64_t>(bitsPerSecond, 0) / 8;  // bytes per second
  if (srt_setsockflag(s, SRTO_MININPUTBW, &floor, sizeof floor) != 0) {
    return util::Error("srt: cannot set the least input rate: " + lastError());
  }
  return std::nullopt;
}

void SrtSender::interrupt() {
  util::MutexLock l(connectMu_);
  // connectTo sees it within 20 ms and gives the connection up.
  interrupted_ = true;
}

util::Status SrtSender::sendMessage(std::string_view message) {
  const int s = sock_.load();
  if (srt_sendmsg2(s, message.data(), static_cast<int>(message.size()), nullptr) != SRT_ERROR) {
    queued_.fetch_add(1);
    lastMessageAt_ = std::chrono::steady_clock::now();
    return std::nullopt;
  }
  // A full send buffer: the link cannot keep up. The message is left out
  // whole instead of waiting; libsrt drops what comes too late anyway.
  if (srt_getlasterror(nullptr) == SRT_EASYNCSND) {
    droppedFull_.fetch_add(1);
    return std::nullopt;
  }
  return util::Error("srt: " + lastError());
}

util::Status SrtSender::send(std::string_view tsPackets) {
  if (sock_.load() < 0) return util::Error("srt: not connected");
  if (tsPackets.size() % ts::kPacketSize != 0) return util::Error("srt: not whole transport stream packets");
  given_.fetch_add(tsPackets.size());
  while (!tsPackets.empty()) {
    if (held_.empty() && tsPackets.size() >= kSrtMessage) {
      if (auto err = sendMessage(tsPackets.substr(0, kSrtMessage))) return err;
      tsPackets.remove_prefix(kSrtMessage);
      continue;
    }
    const std::size_t take = std::min(kSrtMessage - held_.size(), tsPackets.size());
    held_.append(tsPackets.substr(0, take));
    tsPackets.remove_prefix(take);
    if (held_.size() == kSrtMessage) {
      const std::string message = std::exchange(held_, {});
      if (auto err = sendMessage(message)) return err;
    }
  }
  return std::nullopt;
}

double RecentShare::add(std::uint64_t part, std::uint64_t whole) {
  totals_.emplace_back(part, whole);
  while (totals_.size() > std::max<std::size_t>(samples_, 2)) totals_.pop_front();
  const auto& [firstPart, firstWhole] = totals_.front();
  if (totals_.size() < 2 || whole <= firstWhole) return 0;
  const double grown = static_cast<double>(whole - firstWhole);
  return std::min(100.0, 100.0 * static_cast<double>(part >= firstPart ? part - firstPart : 0) / grown);
}

NetworkFigures SrtSender::figures() {
  NetworkFigures f;
  const int s = sock_.load();
  if (s < 0) return f;
  // Read before the library's figures: a message queued in between then
  // counts as not yet acknowledged, never the other way round.
  const std::uint64_t queued = queued_.load();
  util::MutexLock l(mu_);
  SRT_TRACEBSTATS perf{};
  if (srt_bistats(s, &perf, 0, 1) != 0) return f;
  const auto now = std::chrono::steady_clock::now();
  const double ms = std::chrono::duration<double, std::milli>(now - lastAt_).count();
  const std::uint64_t given = given_.load();
  if (ms > 0) {
    // Bits per millisecond are kbit/s.
    f.inputKbps = static_cast<double>(given - lastGiven_) * 8 / ms;
    f.sendKbps = static_cast<double>(perf.byteSentTotal - lastSent_) * 8 / ms;
    f.repeatKbps = static_cast<double>(perf.byteRetransTotal - lastRepeated_) * 8 / ms;
  }
  lastRepeated_ = perf.byteRetransTotal;
  lastAt_ = now;
  lastGiven_ = given;
  lastSent_ = perf.byteSentTotal;

  f.valid = true;
  f.rttMs = perf.msRTT;
  f.retransmittedPercent =
      repeated_.add(static_cast<std::uint64_t>(std::max(perf.pktRetransTotal, 0)),
                    static_cast<std::uint64_t>(std::max<std::int64_t>(perf.pktSentTotal, 0)));
  // From the totals: the library's own figure for the interval does not
  // follow the interval (it lingers for a long time after a burst of
  // losses).
  const std::int64_t packets = perf.pktSentTotal - lastPackets_;
  const std::int64_t lost = static_cast<std::int64_t>(perf.pktSndLossTotal) - lastLost_;
  if (packets > 0)
    f.lostPercent = std::min(
        100.0, 100.0 * static_cast<double>(std::max<std::int64_t>(lost, 0)) / static_cast<double>(packets));
  lastPackets_ = perf.pktSentTotal;
  lastLost_ = perf.pktSndLossTotal;
  f.acksReceived = static_cast<std::uint64_t>(std::max(perf.pktRecvACKTotal, 0));
  f.bandwidthKbps = std::max(perf.mbpsBandwidth, 0.0) * 1000;
  f.droppedLate = static_cast<std::uint64_t>(std::max(perf.pktSndDropTotal, 0));
  f.droppedFull = droppedFull_.load();
  f.bufferedBytes = static_cast<std::uint64_t>(std::max(perf.byteSndBuf, 0));
  f.bufferedMs = static_cast<std::uint64_t>(std::max(perf.msSndBuf, 0));
  // Each message libsrt took is still in its send buffer, was dropped as
  // too late, or was acknowledged.
  const std::uint64_t unacknowledged =
      static_cast<std::uint64_t>(std::max(perf.pktSndBuf, 0)) + f.droppedLate;
  if (queued > unacknowledged) acknowledged_ = std::max(acknowledged_, queued - unacknowledged);
  f.acknowledged = acknowledged_;
  return f;
}

void SrtSender::close() {
  const int s = sock_.load();
  if (s < 0) return;
  if (!held_.empty()) {
    const std::string rest = std::exchange(held_, {});
    (void)sendMessage(rest);
  }
  // Lingering, so that the site's recording ends with what was sent: first
  // until the site has acknowledged every message (at most kSrtLingerMs),
  // then until it has had the time to hand the last one on. A receiver in
  // live mode may hold a packet until its send time plus the latency, and
  // what it still holds when the caller closes is lost (libsrt's own
  // receiver loses the last messages when the caller closes as soon as they
  // are acknowledged). So the wait lasts until the last message's send time
  // plus the site's latency and a round trip, at most kSrtLatencyMs past the
  // acknowledgement's limit, and ends at once when the connection breaks.
  // SRTO_LINGER is set as well, for whatever is left when the wait gives up:
  // srt_close itself returns at once and the library goes on in the
  // background.
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto ackLimit = start + std::chrono::milliseconds(kSrtLingerMs);
  int latency = target_.latencyMs;
  int len = sizeof latency;
  srt_getsockflag(s, SRTO_PEERLATENCY, &latency, &len);
  SRT_TRACEBSTATS perf{};
  const double rtt = srt_bistats(s, &perf, 0, 1) == 0 ? perf.msRTT : 0;
  const auto played = std::min(lastMessageAt_ + std::chrono::milliseconds(latency) +
                                   std::chrono::milliseconds(static_cast<long long>(rtt) + 10),
                               ackLimit + std::chrono::milliseconds(kSrtLatencyMs));
  for (;;) {
    std::size_t blocks = 0;
    std::size_t bytes = 0;
    if (srt_getsockstate(s) != SRTS_CONNECTED || srt_getsndbuffer(s, &blocks, &bytes) < 0) break;
    const auto now = Clock::now();
    if (blocks == 0 ? now >= played : now >= ackLimit) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const linger wait{1, (kSrtLingerMs + 999) / 1000};
  srt_setsockflag(s, SRTO_LINGER, &wait, sizeof wait);
  sock_.store(-1);
  srt_close(s);
}

}  // namespace engine
