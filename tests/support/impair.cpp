/*
 * Drives the relay process by a line protocol: each command goes to its standard input and one
 * answer line comes back on its standard output. start() launches it and learns the port from its
 * first line, ask() carries the exchange for command() and stats(), and end() closes the input and
 * collects the exit status. They all read through readLine(), which buffers output between calls,
 * so commands and answers must stay in step.
 */
#include "support/impair.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "util/text.h"

namespace testing_support {

namespace {

using namespace std::chrono_literals;

// Applies afresh to each line awaited, not to a whole exchange or shutdown.
constexpr auto kAnswerLimit = 10s;

// The tag of readLine's error when the relay's output has ended.
const int kEnded = 0;

// What the relay wrote to its standard error so far, for a failure's text.
std::string pendingText(int fd) {
  std::string out;
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  // The zero timeout means this takes only what is already there and does not block on a relay
  // that is still running.
  while (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool readCounter(const std::string& answer, const std::string& name, std::uint64_t& field) {
  // The leading space ties the match to the start of a name. In " up_packets=12 up_bytes=900 " the
  // name "up_bytes" yields 900.
  const std::string key = " " + name + "=";
  const auto at = answer.find(key);
  if (at == std::string::npos) return false;
  long long n = 0;
  const auto from = at + key.size();
  // Negative numbers are refused before the cast, which would turn them into huge counts; `field`
  // is untouched on failure.
  if (!util::parseInt64(answer.substr(from, answer.find(' ', from) - from), &n) || n < 0) return false;
  field = static_cast<std::uint64_t>(n);
  return true;
}

}  // namespace

util::Result<std::unique_ptr<Impair>> Impair::start(Protocol protocol, int target, std::uint64_t seed) {
  auto child = util::ChildProcess::start(
      IMPAIR_BINARY, {protocol == Protocol::Udp ? "udp" : "tcp", "-listen", "0", "-target",
                      std::to_string(target), "-seed", std::to_string(seed)});
  if (!child) return util::Error("impair did not start: " + child.error().text);
  // The constructor is private, so make_unique cannot be used. From here on an early return
  // destroys the object, whose destructor ends the child.
  std::unique_ptr<Impair> relay(new Impair());
  relay->child_ = std::move(*child);
  auto line = relay->readLine(kAnswerLimit);
  if (!line) return line.error();
  const std::string prefix = "listening 127.0.0.1:";
  long long port = 0;
  if (!util::startsWith(*line, prefix) || !util::parseInt64(line->substr(prefix.size()), &port)) {
    return util::Error("impair said " + util::goQuote(*line));
  }
  relay->port_ = static_cast<int>(port);
  return relay;
}

Impair::~Impair() { end(); }

int Impair::end() {
  // Later calls, including the destructor's, return the stored status and do not wait for the
  // child again.
  if (ended_) return exit_;
  ended_ = true;
  child_->closeStdin();
  // It ends at the end of its input; its output ends with it.
  for (;;) {
    auto line = readLine(kAnswerLimit);
    if (line) continue;
    // The tag is compared by address: only the end of the output skips the kill, while a timeout
    // leads to it. Lines still arriving are discarded.
    if (line.error().tag != &kEnded) child_->kill();
    break;
  }
  exit_ = child_->wait();
  return exit_;
}

util::Result<std::string> Impair::readLine(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Text after the newline stays for the next call: "ok\nok 1" returns "ok" and keeps "ok 1".
    if (const auto end = read_.find('\n'); end != std::string::npos) {
      std::string line = read_.substr(0, end);
      read_.erase(0, end + 1);
      return line;
    }
    // Rounding up turns a remaining 0.4 ms into 1, where truncation would give 0 and report the
    // timeout early.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return util::Error("impair did not answer in time");
    pollfd p{child_->stdoutFd(), POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    // After a timeout the next pass finds the deadline reached and returns the error.
    if (rc <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(child_->stdoutFd(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return util::Error("impair ended: " + pendingText(child_->stderrFd()), &kEnded);
    read_.append(buf, static_cast<size_t>(n));
  }
}

util::Result<std::string> Impair::ask(const std::string& line) {
  if (ended_ || !child_->writeStdin(line + "\n")) return util::Error("impair is not running");
  auto answer = readLine(kAnswerLimit);
  if (!answer) return answer.error();
  if (util::startsWith(*answer, "error: ")) return util::Error(answer->substr(7));
  if (*answer != "ok" && !util::startsWith(*answer, "ok ")) {
    return util::Error("impair answered " + util::goQuote(*answer));
  }
  // Keeps the space after "ok", which readCounter needs to find the first counter; a bare "ok"
  // gives an empty string.
  return answer->substr(2);
}

util::Status Impair::command(const std::string& line) { return ask(line).status(); }

util::Result<Impair::Stats> Impair::stats() {
  auto answer = ask("stats");
  if (!answer) return answer.error();
  const std::string text = *answer + " ";
  Stats s;
  std::uint64_t flows = 0;
  const struct {
    const char* name;
    std::uint64_t* field;
  } fields[] = {
      {"up_packets", &s.up.packets},
      {"up_bytes", &s.up.bytes},
      {"up_dropped_packets", &s.up.droppedPackets},
      {"up_dropped_bytes", &s.up.droppedBytes},
      {"down_packets", &s.down.packets},
      {"down_bytes", &s.down.bytes},
      {"down_dropped_packets", &s.down.droppedPackets},
      {"down_dropped_bytes", &s.down.droppedBytes},
      {"flows", &flows},
  };
  for (const auto& f : fields) {
    // One absent or malformed counter fails the whole call, so no partly filled Stats is returned.
    if (!readCounter(text, f.name, *f.field))
      return util::Error("impair's stats lack " + std::string(f.name));
  }
  s.flows = static_cast<long long>(flows);
  return s;
}

}  // namespace testing_support
