/*
 * Runs devsite and the encoder as child processes, talks to both over HTTP and reads the media
 * files they leave through ffprobe. Each constructor starts its child, waits for a file the child
 * writes and takes the address from it; a step that fails is noted in failure_ and ends the
 * constructor early, so a caller checks failure() before any request. Requests go through send(),
 * which turns a missing answer into status 0, and state() into a Json that callers test for being
 * an object. The functions at the end need only a path or a packet list, not a running process.
 */
#include "harness.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <future>

#include "support/processes.h"
#include "util/fs.h"
#include "util/http_client.h"
#include "util/json.h"
#include "util/text.h"

namespace e2e {

namespace {

using namespace std::chrono_literals;

const util::HttpClient& client() {
  static const util::HttpClient c(15s);
  return c;
}

Reply send(const std::string& method, const std::string& url,
           std::vector<std::pair<std::string, std::string>> headers, const std::string& body) {
  // A POST without fields, such as the one to /api/stop, still declares the form type; a GET with
  // an empty body does not.
  if (!body.empty() || method == "POST") {
    headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  }
  auto res = client().send({method, url, headers, body}, 1 << 20);
  if (!res) return {};
  return {res->status, res->body};
}

}  // namespace

Json Reply::json() const {
  auto parsed = util::parseFirstJson(body);
  return parsed ? *parsed : Json();
}

DevSite::DevSite(const testing_support::TempDir& dir, const std::vector<std::string>& extraArgs) {
  const std::string ready = dir.file("devsite.json");
  std::vector<std::string> args = {"-http-port",  "0",  "-srt-port",   "0",
                                   "-rtmp-port",  "0",  "-recordings", dir.file("recordings"),
                                   "-ready-file", ready};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  auto started = util::ChildProcess::start(DEVSITE_BINARY, args);
  if (!started) {
    failure_ = "devsite did not start: " + started.error().text;
    return;
  }
  child_ = std::move(*started);
  const int out = child_->stdoutFd();
  const int err = child_->stderrFd();
  // Draining starts before the wait for the ready file: a child that fills its pipe blocks on the
  // write and might never get ready. The callback shares console_ with console(), hence the lock.
  drain_ = testing_support::drainPipes({out, err}, [this](int, std::string_view bytes) {
    std::lock_guard<std::mutex> l(mu_);
    console_.append(bytes);
  });
  auto text = testing_support::waitForFile(ready, 15s);
  // A file that never came and one that holds no JSON object both end in the failure below; the
  // 200 only fills the Reply to reuse its parser.
  const Json j = text ? Reply{200, *text}.json() : Json();
  if (!j.is_object()) {
    failure_ = "devsite did not get ready:\n" + console();
    return;
  }
  url_ = j.value("site", "");
  code_ = j.value("code", "");
}

DevSite::~DevSite() {
  if (child_ != nullptr) {
    // An orderly end closes the recordings and ends nginx; the kill of the
    // process group is the fallback.
    ::kill(child_->pid(), SIGTERM);
    // wait() has no limit of its own here, so it runs on a second thread and is given 10 s. The
    // lambda holds a raw pointer, so done.wait() must return before child_ is destroyed.
    auto done = std::async(std::launch::async, [c = child_.get()] { return c->wait(); });
    if (done.wait_for(10s) != std::future_status::ready) child_->kill();
    done.wait();
  }
  // The drain callback uses mu_ and console_, so the thread has to end before the members go. It
  // is not joinable when the child never started.
  if (drain_.joinable()) drain_.join();
}

std::string DevSite::console() const {
  std::lock_guard<std::mutex> l(mu_);
  return console_;
}

Json DevSite::state() const { return send("GET", url_ + "/devsite/state", {}, "").json(); }

Reply DevSite::post(const std::string& path, const util::FormFields& form) const {
  return send("POST", url_ + path, {}, util::formEncode(form));
}

std::vector<Json> DevSite::closedRecordings() const {
  std::vector<Json> out;
  const Json s = state();
  if (!s.is_object() || !s.contains("recordings")) return out;
  for (const auto& r : s.at("recordings")) {
    // An entry without "open" counts as still open and is left out.
    if (!r.value("open", true)) out.push_back(r);
  }
  return out;
}

Encoder::Encoder(const testing_support::TempDir& dir, const std::string& ffmpeg) {
  const std::string home = dir.file("home");
  util::makeDirs(home, 0700);
  // The child takes its home folder from the environment; the backups of
  // the run land in the test's folder (the user's own configuration folder
  // is not consulted).
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  process_ = std::make_unique<testing_support::EncoderProcess>(std::vector<std::string>{
      "-no-browser", "-config-dir", dir.file("config"), "-port", "0", "-ffmpeg", ffmpeg});
  if (!process_->started()) {
    failure_ = "the encoder did not start";
    return;
  }
  auto running = testing_support::waitForFile(dir.file("config/running"), 30s);
  if (!running) {
    failure_ = "the encoder wrote no running file:\n" + console();
    return;
  }
  // The page address: http://127.0.0.1:PORT/?k=TOKEN
  const std::string& address = *running;
  const auto k = address.find("/?k=");
  if (k == std::string::npos) {
    failure_ = "unexpected page address " + address;
    return;
  }
  base_ = address.substr(0, k);
  token_ = address.substr(k + 4);
  // The backup folder as the encoder shows it: under the videos folder of
  // the platform in the test's home folder.
  const Json s = state();
  // state() needs base_ and token_, so this comes after both are set. Without an answer the folder
  // stays empty and the next check reports it.
  backupDir_ = s.is_object() ? s.value("backup_dir", "") : "";
  // The slash keeps a sibling such as home2 from passing as home.
  if (!util::startsWith(backupDir_, home + "/")) failure_ = "unexpected backup folder " + backupDir_;
}

namespace {

std::string commandLineOf(pid_t pid) {
  // The kernel ends each argument with a NUL, the last one too, so after the replacement every
  // argument is followed by a space. A process that is already gone gives an empty text, which
  // matches nothing.
  std::string text = util::readFile("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text;
}

}  // namespace

pid_t Encoder::capturePid() const {
  for (pid_t child : testing_support::childrenOf(pid(), "ffmpeg")) {
    if (commandLineOf(child).find("pipe:3") != std::string::npos) return child;
  }
  return -1;
}

std::vector<pid_t> Encoder::relayPids() const {
  std::vector<pid_t> out;
  for (pid_t child : testing_support::childrenOf(pid(), "ffmpeg")) {
    // The spaces match -i and pipe:0 as whole neighbouring arguments, even at the end of the line.
    if (commandLineOf(child).find(" -i pipe:0 ") != std::string::npos) out.push_back(child);
  }
  return out;
}

Json Encoder::state() const { return send("GET", base_ + "/api/state", {{"X-Token", token_}}, "").json(); }

Reply Encoder::post(const std::string& path, const util::FormFields& form) const {
  return send("POST", base_ + path, {{"X-Token", token_}}, util::formEncode(form));
}

// On timeout this returns the last object seen although `ok` does not hold for it, so callers
// check the result again; it is null if no state ever came.
Json Encoder::waitFor(const std::function<bool(const Json&)>& ok, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Json last;
  for (;;) {
    Json s = state();
    if (s.is_object()) {
      last = s;
      if (ok(s)) return s;
    }
    // Checked after the poll, so even a zero limit asks once.
    if (std::chrono::steady_clock::now() >= deadline) return last;
    std::this_thread::sleep_for(250ms);
  }
}

Probe probe(const std::string& path) {
  Probe p;
  util::RunOptions opts;
  opts.timeout = 20s;
  // Keeps ffprobe's complaints out of the JSON that is parsed below.
  opts.mergeStderr = false;
  auto r = util::runCollect("/usr/bin/ffprobe",
                            {"-v", "error", "-show_entries",
                             "stream=codec_type,codec_name,height:format=duration", "-of", "json", path},
                            opts);
  if (!r || r->exitCode != 0) {
    p.error = r ? "ffprobe failed on " + path : r.error().text;
    return p;
  }
  auto j = util::parseFirstJson(r->output);
  if (!j || !j->is_object()) {
    p.error = "ffprobe said: " + r->output;
    return p;
  }
  for (const auto& s : (*j)["streams"]) {
    const std::string type = s.value("codec_type", "");
    // Only the first stream of each type counts; the empty name marks it as not yet found.
    if (type == "video" && p.video.empty()) {
      p.video = s.value("codec_name", "");
      p.height = s.value("height", 0LL);
    }
    if (type == "audio" && p.audio.empty()) p.audio = s.value("codec_name", "");
  }
  // ffprobe gives the duration as a string, such as "12.480000"; a missing one becomes 0.
  const std::string duration = (*j)["format"].value("duration", "");
  p.duration = std::atof(duration.c_str());
  p.ok = true;
  return p;
}

std::vector<VideoPacket> videoPackets(const std::string& path) {
  util::RunOptions opts;
  opts.timeout = 60s;
  opts.mergeStderr = false;
  const auto r = util::runCollect("/usr/bin/ffprobe",
                                  {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                   "packet=pts_time,flags", "-of", "csv=p=0", path},
                                  opts);
  std::vector<VideoPacket> out;
  if (!r) return out;
  for (const std::string& line : util::split(r->output, '\n')) {
    // "1.433333,K__" gives time 1.433333 and a key frame, "1.466667,___" no key frame. A line that
    // starts with the comma has no time and is skipped rather than read as 0.
    const auto comma = line.find(',');
    if (comma == std::string::npos || comma == 0) continue;
    out.push_back({std::atof(line.substr(0, comma).c_str()), line.compare(comma + 1, 1, "K") == 0});
  }
  return out;
}

double largestVideoGap(const std::vector<VideoPacket>& packets) {
  std::vector<double> times;
  for (const auto& p : packets) times.push_back(p.time);
  // Packets lie in decoding order, so with B-frames the times jump back and forth: 0, 0.1, 0.05
  // would show a step of 0.1 where the real largest is 0.05. Fewer than two packets give 0.
  std::sort(times.begin(), times.end());
  double gap = 0;
  for (size_t i = 1; i < times.size(); i++) gap = std::max(gap, times[i] - times[i - 1]);
  return gap;
}

std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.is_regular_file(ec)) out.push_back(e.path().string());
  }
  // The directory iterator promises no order.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace e2e
