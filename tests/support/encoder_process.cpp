#include "support/encoder_process.h"

#include <signal.h>
#include <unistd.h>

#include <future>

#include "support/processes.h"
#include "support/wait.h"
#include "util/fs.h"

namespace testing_support {

EncoderProcess::EncoderProcess(const std::vector<std::string>& args) {
  auto started = util::ChildProcess::start(ENCODER_BINARY, args);
  if (!started) return;
  child_ = std::move(*started);
  const int out = child_->stdoutFd();
  const int err = child_->stderrFd();
  drain_ = drainPipes({out, err}, [this, err](int fd, std::string_view bytes) {
    if (fd != err) return;
    util::MutexLock l(mu_);
    console_.append(bytes);
  });
}

EncoderProcess::~EncoderProcess() {
  if (child_ != nullptr) {
    if (!exit_) child_->kill();
    child_->wait();
  }
  if (drain_.joinable()) drain_.join();
}

pid_t EncoderProcess::pid() const { return child_ != nullptr ? child_->pid() : -1; }

void EncoderProcess::signal(int sig) const {
  if (child_ != nullptr) ::kill(child_->pid(), sig);
}

std::optional<int> EncoderProcess::waitExit(std::chrono::milliseconds limit) {
  if (child_ == nullptr) return std::nullopt;
  if (exit_) return exit_;
  util::ChildProcess* c = child_.get();
  auto status = std::async(std::launch::async, [c] { return c->wait(); });
  if (status.wait_for(limit) != std::future_status::ready) {
    child_->kill();
    status.wait();
    return std::nullopt;
  }
  exit_ = status.get();
  if (drain_.joinable()) drain_.join();
  return exit_;
}

std::string EncoderProcess::console() const {
  util::MutexLock l(mu_);
  return console_;
}

bool EncoderProcess::waitForConsole(const std::string& text, std::chrono::milliseconds limit) const {
  return waitUntil([&] { return console().find(text) != std::string::npos; }, limit,
                   std::chrono::milliseconds(20));
}

std::optional<std::string> waitForFile(const std::string& path, std::chrono::milliseconds limit,
                                       const std::function<bool(const std::string&)>& ok) {
  std::optional<std::string> text;
  const bool written = waitUntil(
      [&] {
        text = util::readFile(path);
        return text && !text->empty() && ok(*text);
      },
      limit, std::chrono::milliseconds(20));
  return written ? text : std::nullopt;
}

}  // namespace testing_support
