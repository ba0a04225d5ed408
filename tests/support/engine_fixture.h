#pragma once
// Helpers for the run tests: an App built in a temporary folder with a
// capturing logger, and fake FFmpeg scripts.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "support/fake_site.h"
#include "support/log_lines.h"
#include "support/processes.h"
#include "support/state_print.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "util/text.h"

namespace engine_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testing_support::waitUntil;

inline double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// An App as newApp builds it, without running anything: `ffmpeg` as the
// FFmpeg path, devices "test" plus the camera "cam0" and the sound inputs
// "test", "" and "mic0", backups under the temporary folder.
class EngineFixture {
 public:
  explicit EngineFixture(const std::string& ffmpeg = "/usr/bin/ffmpeg") : logger_(&log_, nullptr) {
    app = std::make_shared<app::App>();
    app->dir = dir.path();
    app->ffmpeg = ffmpeg;
    app->srt = true;
    app->backupDir = dir.file("backup");
    app->uiToken = "0123456789abcdef0123456789abcdef";
    app->hc = std::make_unique<util::HttpClient>(std::chrono::seconds(10));
    app->logger = &logger_;
    auto devices = std::make_shared<app::Devices>();
    devices->Video = {{"cam0", "Camera Zero", "0"}, {"test", "Test picture", ""}};
    devices->Audio = {{"mic0", "Mic Zero", "0"}, {"test", "Test tone", ""}, {"", "No sound", ""}};
    util::MutexLock l(app->mu);
    app->devices = devices;
  }

  // Stops any run and waits until every task of the App has let go of it,
  // so nothing outlives the logger.
  ~EngineFixture() {
    app->Stop();
    waitUntil([&] { return app.use_count() == 1; }, 15s);
  }

  std::string log() const { return log_.text(); }

  // Writes an executable shell script standing in for FFmpeg. A call with
  // "-progress" among its arguments (a stream run) is appended to the file
  // "calls" as one line: the time in seconds and the arguments; every other
  // call (a capture-mode probe) ends at once. `body` is the stream run. A
  // relay of a live run (its input "pipe:0") goes to "relay-calls" instead
  // and runs `relayBody`, by default reading its input to the end as the
  // real one does, without a word.
  std::string fakeFFmpeg(const std::string& body, const std::string& relayBody = "cat >/dev/null") {
    const std::string script =
        "#!/bin/sh\n"
        "case \" $* \" in\n"
        "*' -i pipe:0 '*)\n"
        "  echo \"$(date +%s.%N) $*\" >> '" +
        dir.file("relay-calls") + "'\n" + relayBody +
        "\n  exit 0 ;;\n"
        "*' -progress '*) ;;\n"
        "*) exit 0 ;;\n"
        "esac\n"
        "echo \"$(date +%s.%N) $*\" >> '" +
        dir.file("calls") + "'\n" + body + "\n";
    const std::string path = dir.write("ffmpeg", script, 0755);
    app->ffmpeg = path;
    return path;
  }

  // The stream runs so far (previews and capture FFmpegs): each the start
  // time in seconds and its arguments.
  std::vector<std::pair<double, std::string>> calls() const { return callsIn("calls"); }
  // The relays so far, as calls() gives them.
  std::vector<std::pair<double, std::string>> relayCalls() const { return callsIn("relay-calls"); }

  app::State state() const { return app->Snapshot(); }
  // The frame count of the run's FFmpeg, as its progress last gave it.
  std::int64_t frames() const {
    util::MutexLock l(app->mu);
    return app->frames;
  }

  testing_support::TempDir dir;
  std::shared_ptr<app::App> app;

 private:
  std::vector<std::pair<double, std::string>> callsIn(const std::string& name) const {
    std::vector<std::pair<double, std::string>> out;
    std::ifstream in(dir.file(name));
    std::string line;
    while (std::getline(in, line)) {
      const size_t sp = line.find(' ');
      out.emplace_back(std::atof(line.substr(0, sp).c_str()), line.substr(sp + 1));
    }
    return out;
  }

  testing_support::LogLines log_;
  app::Logger logger_;
};

// Debian's FFmpeg, for the runs that need the real one.
inline constexpr const char* kFFmpeg = "/usr/bin/ffmpeg";

// A paired App that fetches its stream configuration from `site`.
inline void pairWith(EngineFixture& fx, const testing_support::FakeSite& site) {
  util::MutexLock l(fx.app->mu);
  fx.app->cfg.Server = site.url();
  fx.app->cfg.Token = "tok";
}

// The process ids of this process's children whose command name is `comm`.
inline std::vector<pid_t> childrenNamed(const std::string& comm) {
  return testing_support::childrenOf(::getpid(), comm);
}

inline bool processGone(pid_t pid) {
  struct stat st {};
  return ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0;
}

}  // namespace engine_test
