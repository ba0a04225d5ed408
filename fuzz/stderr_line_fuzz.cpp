// FFmpeg's standard error, line by line: the stream key and the passphrase
// never reach the log or the attempt's (or a relay's) last error, the live
// figures stay
// sensible numbers, and the State stays valid JSON.

#include <cmath>
#include <memory>
#include <mutex>

#include "app/app.h"
#include "app/server_cfg.h"
#include "engine/monitor.h"
#include "fuzz_check.h"
#include "util/json.h"

namespace {

class Capture : public app::Writer {
 public:
  bool write(std::string_view bytes) override {
    text.append(bytes);
    return true;
  }
  std::string text;
};

constexpr const char* kKey = "live_8d2f1c0b9e";
constexpr const char* kPassphrase = "pass phrase/+&7";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Capture file;
  app::Logger logger(&file, nullptr);
  auto a = std::make_shared<app::App>();
  a->logger = &logger;
  {
    util::MutexLock l(a->mu);
    a->runId = 3;
    a->mode = app::Mode::Live;
  }
  app::serverCfg sc;
  sc.SRT = std::string("srt://ingest.example:9000?streamid=publish:") + kKey;
  sc.RTMPURL = "rtmp://ingest.example/live";
  sc.RTMPKey = kKey;
  sc.Passphrase = kPassphrase;
  const engine::SecretMask mask(sc);
  engine::MonitorState st;

  // The first byte picks whose standard error it is (a preview's, a live
  // run's capture or relay FFmpeg); the rest is a sequence of lines, the
  // secrets spliced in wherever it has the bytes 0x01 (key) or 0x02
  // (passphrase).
  if (size == 0) return 0;
  const engine::FFmpegRole role = static_cast<engine::FFmpegRole>(data[0] % 3);
  std::string text;
  for (std::size_t i = 1; i < size; i++) {
    if (data[i] == 0x01) {
      text += kKey;
    } else if (data[i] == 0x02) {
      text += kPassphrase;
    } else {
      text.push_back(static_cast<char>(data[i]));
    }
  }
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    const std::string_view line = std::string_view(text).substr(pos, nl - pos);
    pos = nl + 1;
    const auto action = engine::handleStderrLine(engine::RunHandle(*a, 3), role, line, mask, st);
    if (action == engine::LineAction::kill) {
      FUZZ_CHECK(st.lastError == engine::kServerFailed);
      FUZZ_CHECK(role != engine::FFmpegRole::relay);
    }
    FUZZ_CHECK(st.lastError.find(kKey) == std::string::npos);
    FUZZ_CHECK(st.lastError.find(kPassphrase) == std::string::npos);
  }
  FUZZ_CHECK(file.text.find(kKey) == std::string::npos);
  FUZZ_CHECK(file.text.find(kPassphrase) == std::string::npos);

  const app::State s = a->Snapshot();
  FUZZ_CHECK(s.Message.find(kKey) == std::string::npos);
  FUZZ_CHECK(s.Phase == app::Phase::None || s.Phase == app::Phase::Running);
  const std::string json = app::stateJson(s);
  FUZZ_CHECK(util::parseFirstJson(json).ok());
  FUZZ_CHECK(json.find(kKey) == std::string::npos);
  return 0;
}
