#pragma once
// Runs the real encoder binary for process-level tests: collects its console
// output, waits for its files, sends it signals.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util/process.h"
#include "util/thread_annotations.h"

namespace testing_support {

class EncoderProcess {
 public:
  // Starts the encoder binary with `args`. Check started() before use.
  explicit EncoderProcess(const std::vector<std::string>& args);
  ~EncoderProcess();  // kills it if it still runs

  bool started() const { return child_ != nullptr; }
  pid_t pid() const;
  // Sends a signal (SIGINT for an orderly end).
  void signal(int sig) const;
  // Waits for the exit status; nullopt when it did not end within `limit`.
  std::optional<int> waitExit(std::chrono::milliseconds limit = std::chrono::seconds(15));
  // Everything written to the standard error stream so far.
  std::string console() const;
  // Waits until the standard error stream holds `text`; false after `limit`.
  bool waitForConsole(const std::string& text,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  std::unique_ptr<util::ChildProcess> child_;
  std::thread drain_;
  mutable util::Mutex mu_;
  std::string console_ GUARDED_BY(mu_);
  std::optional<int> exit_;
};

// Waits until the file exists, is not empty and its content satisfies `ok`;
// that content, or nullopt.
std::optional<std::string> waitForFile(
    const std::string& path, std::chrono::milliseconds limit = std::chrono::seconds(15),
    const std::function<bool(const std::string&)>& ok = [](const std::string&) { return true; });

}  // namespace testing_support
