#pragma once
// Keeping the computer awake with the system's own tool.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "util/platform.h"
#include "util/process.h"
#include "util/signal.h"

namespace util {

// Keeps the computer from sleeping, when idle or when asked to (a laptop's
// lid, the power menu), for as long as the object lives, through the
// platform's own tool run as a child process: on macOS
// `caffeinate -i -w <this process>`, which ends by itself when this process
// does; on Linux `systemd-inhibit --what=idle:sleep ... --mode=block cat`,
// whose `cat` reads a pipe that only we hold, so that the hold ends when we
// close it or when this process dies. The destructor lets go: it ends the
// tool (closes the pipe, or asks caffeinate to end; kills it after
// kLetGoLimit) and reaps it.
//
// Where the platform's tool is not in the PATH, nothing is held and `log` is
// told so once per process. A tool that ends before it is let go (as
// systemd-inhibit does without a system bus) is told to `log` with the first
// line it wrote.
//
// One task at a time. `log` is called from the constructor or from a task of
// the object's own, never after the destructor has returned.
class StayAwake {
 public:
  using Log = std::function<void(const std::string& line)>;

  // How long the destructor waits for the tool to end before it kills it.
  static constexpr std::chrono::seconds kLetGoLimit{2};

  // Starts holding. `who` and `why` name the holder where the system lists
  // holds (`systemd-inhibit --list`); macOS names our process itself.
  StayAwake(Platform platform, const std::string& who, const std::string& why, Log log);
  ~StayAwake();

  StayAwake(const StayAwake&) = delete;
  StayAwake& operator=(const StayAwake&) = delete;

  // Whether the tool was started (it may have ended since).
  bool started() const { return child_ != nullptr; }

 private:
  void watch();  // the task that reads the tool's errors and reaps it

  std::string tool_;
  bool endsByInput_ = false;  // the tool ends when its standard input does
  Log log_;
  std::unique_ptr<ChildProcess> child_;
  std::atomic<bool> lettingGo_{false};
  Signal ended_;
  std::thread watcher_;
};

}  // namespace util
