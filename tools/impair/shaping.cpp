/*
 * Turns command lines into settings and works out when packets cross a capped link. A command is
 * checked in full before it changes anything, so a rejected line leaves the settings as they were.
 * The link sends nothing and has no timer: it gives each packet a crossing time and keeps that
 * with its size until the time has passed. Its methods first discard what has crossed by `now`, so
 * callers should pass times that do not run backwards.
 */
#include "shaping.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "util/text.h"

namespace impair {

namespace {

constexpr long long kMaxDelayMs = 10 * 60 * 1000;
constexpr long long kMaxRateKbit = 100LL * 1000 * 1000;  // 100 Gbit/s
constexpr long long kMaxQueue = 1LL << 30;

// Empty pieces are dropped, so extra spaces between words do no harm: "delay  100 up" still gives
// three words.
std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> out;
  for (std::string& w : util::split(util::trimSpace(line), ' ')) {
    if (!w.empty()) out.push_back(std::move(w));
  }
  return out;
}

// Reads w[0] for its message, so the caller must pass at least one word.
util::Status onOff(const std::vector<std::string>& w, bool& field) {
  if (w.size() != 2 || (w[1] != "on" && w[1] != "off")) return util::Error(w[0] + " takes on or off");
  field = w[1] == "on";
  return std::nullopt;
}

util::Result<long long> wholeNumber(const std::string& name, const std::string& text, long long min,
                                    long long max) {
  long long n = 0;
  if (!util::parseInt64(text, &n) || n < min || n > max) {
    return util::Error(util::format("%s takes a whole number from %lld to %lld, not %s", name.c_str(), min,
                                    max, text.c_str()));
  }
  return n;
}

}  // namespace

const char* dirName(int dir) { return dir == kUp ? "up" : "down"; }

util::Status applyCommand(std::string_view line, Protocol protocol, Settings& settings) {
  const std::vector<std::string> w = words(line);
  if (w.empty()) return util::Error("empty command");
  const std::string& name = w[0];
  if (name == "clear") {
    if (w.size() != 1) return util::Error("clear takes nothing");
    // Resets both directions and both switches, and the queue size to its default.
    settings = Settings{};
    return std::nullopt;
  }
  if (name == "blackhole") return onOff(w, settings.blackhole);
  if (name == "stall") {
    if (protocol != Protocol::Tcp) return util::Error("stall is for tcp only");
    return onOff(w, settings.stall);
  }
  // Checked before the number of words, so a misspelt name is reported as such. It also leaves
  // "queue" as the one name for the final else below.
  if (name != "loss" && name != "delay" && name != "jitter" && name != "rate" && name != "queue") {
    return util::Error("unknown command " + util::goQuote(name));
  }
  if (name == "loss" && protocol != Protocol::Udp) return util::Error("loss is for udp only");
  if (w.size() < 2 || w.size() > 3) return util::Error(name + " takes a value and optionally up or down");
  bool dirs[kDirs] = {true, true};
  if (w.size() == 3) {
    if (w[2] != "up" && w[2] != "down") return util::Error("the direction is up or down, not " + w[2]);
    // Naming one direction switches off the other: "up" clears kDown.
    dirs[w[2] == "up" ? kDown : kUp] = false;
  }

  Shape change;  // the new value, in the field that `name` sets
  if (name == "loss") {
    double p = 0;
    // Written as a negated range so that NaN, which fails every comparison, is refused too.
    if (!util::parseDouble(w[1], &p) || !(p >= 0 && p <= 100)) {
      return util::Error("loss takes a percentage from 0 to 100, not " + w[1]);
    }
    change.lossPercent = p;
  } else if (name == "delay" || name == "jitter") {
    auto ms = wholeNumber(name, w[1], 0, kMaxDelayMs);
    if (!ms) return ms.error();
    (name == "delay" ? change.delay : change.jitter) = std::chrono::milliseconds(*ms);
  } else if (name == "rate") {
    auto kbit = wholeNumber(name, w[1], 0, kMaxRateKbit);
    if (!kbit) return kbit.error();
    change.rateKbit = *kbit;
  } else {
    auto bytes = wholeNumber(name, w[1], 1, kMaxQueue);
    if (!bytes) return bytes.error();
    change.queueBytes = static_cast<size_t>(*bytes);
  }
  // Copies just the named field, since the others in `change` hold defaults and would undo earlier
  // commands.
  for (int d = 0; d < kDirs; d++) {
    if (!dirs[d]) continue;
    Shape& s = settings.dir[d];
    if (name == "loss") s.lossPercent = change.lossPercent;
    if (name == "delay") s.delay = change.delay;
    if (name == "jitter") s.jitter = change.jitter;
    if (name == "rate") s.rateKbit = change.rateKbit;
    if (name == "queue") s.queueBytes = change.queueBytes;
  }
  return std::nullopt;
}

// Looking at the front is enough: each crossing starts no earlier than the one before it ended, so
// the times in the queue never decrease. A packet's bytes count as waiting until its last byte has
// crossed.
void Link::leave(Clock::time_point now) {
  while (!waiting_.empty() && waiting_.front().first <= now) {
    queued_ -= waiting_.front().second;
    waiting_.pop_front();
  }
}

std::optional<Clock::time_point> Link::enter(Clock::time_point now, size_t n, const Shape& shape) {
  leave(now);
  if (shape.rateKbit <= 0) return now;
  // The test for an empty queue lets a packet larger than the whole limit through; otherwise a
  // 1000-byte queue would drop every 1500-byte packet.
  if (!waiting_.empty() && queued_ + n > shape.queueBytes) return std::nullopt;
  // rate kbit/s: one byte takes 8e6 / rate nanoseconds.
  const auto sending = std::chrono::nanoseconds(
      static_cast<std::int64_t>(static_cast<double>(n) * 8e6 / static_cast<double>(shape.rateKbit)));
  // Sending starts when the link is free, or now if it has been idle, so unused time is not saved
  // up. At 1000 kbit/s a 1500-byte packet takes 12 ms; two arriving together on an idle link cross
  // after 12 and 24 ms.
  const Clock::time_point crossed = std::max(now, free_) + sending;
  free_ = crossed;
  queued_ += n;
  waiting_.emplace_back(crossed, n);
  return crossed;
}

size_t Link::room(Clock::time_point now, const Shape& shape) {
  leave(now);
  if (shape.rateKbit <= 0) return SIZE_MAX;
  if (waiting_.empty()) return shape.queueBytes;
  // The comparison comes first because the subtraction is unsigned and would wrap to a huge size.
  // With a limit of 65536 and 60000 bytes queued, 5536 remain.
  return queued_ >= shape.queueBytes ? 0 : shape.queueBytes - queued_;
}

// Since crossed packets are removed first, the time returned is later than `now`, and a loop that
// sleeps until then does not spin.
std::optional<Clock::time_point> Link::nextLeave(Clock::time_point now) {
  leave(now);
  if (waiting_.empty()) return std::nullopt;
  return waiting_.front().first;
}

}  // namespace impair
