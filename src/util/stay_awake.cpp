/*
 * Runs a platform tool as a child process for the life of the object, and logs when the hold
 * cannot start or ends early. The constructor looks the tool up, starts it and gives its error
 * pipe to a watcher thread, which reads to the end and then collects the exit code. The destructor
 * asks the tool to end and uses ended_, closed by the watcher, to decide whether it must kill.
 */
#include "util/stay_awake.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "util/text.h"

namespace util {
namespace {

// Whether a log has been told, in this process, that the tool is missing.
std::atomic<bool> toldMissing{false};

// The bytes of the tool's error output that are kept for the log.
constexpr size_t kErrorsKept = 1024;

}  // namespace

StayAwake::StayAwake(Platform platform, const std::string& who, const std::string& why, Log log)
    : log_(std::move(log)) {
  std::vector<std::string> args;
  switch (platform) {
    case Platform::Darwin:
      tool_ = "caffeinate";
      args = {"-i", "-w", std::to_string(::getpid())};
      break;
    case Platform::Linux:
      tool_ = "systemd-inhibit";
      args = {"--what=idle:sleep", "--who=" + who, "--why=" + why, "--mode=block", "cat"};
      endsByInput_ = true;
      break;
    case Platform::Windows: break;
  }
  const char* pathValue = std::getenv("PATH");
  const std::string path = tool_.empty() ? "" : lookPath(tool_, pathValue != nullptr ? pathValue : "");
  if (path.empty()) {
    if (!toldMissing.exchange(true)) {
      log_(tool_.empty()
               ? "the computer is not kept awake: there is no tool for it on " + std::string(toText(platform))
               : "the computer is not kept awake: " + tool_ + " was not found");
    }
    return;
  }
  auto child = ChildProcess::start(path, args);
  if (!child) {
    log_("the computer is not kept awake: " + child.error().text);
    return;
  }
  child_ = std::move(child.value());
  try {
    watcher_ = std::thread([this] { watch(); });
  } catch (const std::system_error& e) {
    // With child_ null the destructor returns at once, so it never joins a thread that did not
    // start.
    child_.reset();  // killed and reaped
    log_(std::string("the computer is not kept awake: ") + e.what());
  }
}

StayAwake::~StayAwake() {
  if (!child_) return;
  // Set before the tool is asked to end, so that watch() does not log this ending as an early one.
  lettingGo_ = true;
  if (endsByInput_) {
    child_->closeStdin();
  } else {
    child_->terminate();
  }
  if (!ended_.waitFor(kLetGoLimit)) child_->kill();
  watcher_.join();
}

void StayAwake::watch() {
  // The error output ends when the tool (and what it started) has ended.
  std::string errors;
  char buf[512];
  for (;;) {
    const ssize_t n = ::read(child_->stderrFd(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Reading goes on past the limit so that the tool cannot block on a full pipe. The size is
    // checked before the append, so 1023 kept bytes can still grow to 1535.
    if (errors.size() < kErrorsKept) errors.append(buf, static_cast<size_t>(n));
  }
  const int code = child_->wait();
  if (!lettingGo_) {
    std::string first(trimSpace(std::string_view(errors).substr(0, errors.find('\n'))));
    if (first.empty()) first = code >= 0 ? "exit status " + std::to_string(code) : "killed";
    log_("the computer is no longer kept awake: " + tool_ + " ended (" + first + ")");
  }
  ended_.close();
}

}  // namespace util
