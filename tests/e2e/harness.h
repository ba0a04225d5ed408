#pragma once
// What the end-to-end runs are made of: devsite as a child process, the
// encoder with its page address and state, and ffprobe's view of a file.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/encoder_process.h"
#include "support/media_check.h"
#include "support/temp_dir.h"
#include "util/process.h"
#include "util/url.h"

namespace e2e {

using Json = nlohmann::ordered_json;

// Answer of an HTTP request: status 0 when none came.
struct Reply {
  long status = 0;
  std::string body;
  Json json() const;  // the body as JSON; null when it is not
};

// devsite on free loopback ports with its recordings in `dir`/recordings.
class DevSite {
 public:
  DevSite(const testing_support::TempDir& dir, const std::vector<std::string>& extraArgs = {});
  ~DevSite();  // ends it (and its nginx)

  // Empty when it is up; else why not, with its console.
  const std::string& failure() const { return failure_; }
  const std::string& url() const { return url_; }
  const std::string& code() const { return code_; }
  std::string console() const;

  Json state() const;  // GET /devsite/state
  Reply post(const std::string& path, const util::FormFields& form) const;
  // Recordings that are finished (no longer receiving), from state().
  std::vector<Json> closedRecordings() const;

 private:
  std::unique_ptr<util::ChildProcess> child_;
  std::thread drain_;
  mutable std::mutex mu_;
  std::string console_;
  std::string failure_, url_, code_;
};

// The real encoder with its settings in `dir`/config and HOME at `dir`/home,
// so its backups land in the videos folder there (`dir`/home/Videos/brenvola
// on Linux, `dir`/home/Movies/brenvola on macOS).
class Encoder {
 public:
  Encoder(const testing_support::TempDir& dir, const std::string& ffmpeg);

  const std::string& failure() const { return failure_; }
  std::string console() const { return process_ ? process_->console() : ""; }
  pid_t pid() const { return process_ ? process_->pid() : -1; }
  // The capture FFmpeg of its live run (the child FFmpeg that writes the
  // copy of the stream to descriptor 3); -1 when there is none.
  pid_t capturePid() const;
  // Its child FFmpegs that read the copy on their standard input.
  std::vector<pid_t> relayPids() const;
  std::string backupDir() const { return backupDir_; }

  Json state() const;  // GET /api/state; null on failure
  Reply post(const std::string& path, const util::FormFields& form) const;
  // Polls the state until `ok` holds or `limit` passes; the last state seen.
  // `ok` is never given a null state.
  Json waitFor(const std::function<bool(const Json&)>& ok, std::chrono::milliseconds limit) const;

 private:
  std::unique_ptr<testing_support::EncoderProcess> process_;
  std::string failure_, base_, token_, backupDir_;
};

struct Probe {
  bool ok = false;      // ffprobe read the file
  std::string error;    // its complaint otherwise
  double duration = 0;  // seconds
  std::string video;    // codec name of the first video stream
  long long height = 0;
  std::string audio;  // codec name of the first audio stream
};

// What ffprobe reads in the file.
Probe probe(const std::string& path);

// The presentation times of the packets of the first video stream, in the
// order of the file, and whether each is a key frame (ffprobe).
struct VideoPacket {
  double time = 0;
  bool key = false;
};
std::vector<VideoPacket> videoPackets(const std::string& path);

// The largest step between the times of consecutive video packets.
double largestVideoGap(const std::vector<VideoPacket>& packets);

using testing_support::decodeErrors;

// Regular files in a folder, sorted by name; empty when there is none.
std::vector<std::string> filesIn(const std::string& dir);

}  // namespace e2e
