// Times a preview with the test picture and tone: from Start to the first
// stored picture and from Stop back to idle, beside the same FFmpeg command
// line run by itself (first complete picture on its output; "q" to exit).
//
//   engine_bench [ffmpeg path] [rounds]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "engine/args.h"
#include "engine/control.h"
#include "util/fd_reader.h"
#include "util/platform.h"
#include "util/process.h"
#include "util/text.h"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

app::Config previewConfig() {
  app::Config cfg;
  cfg.Cam = "test";
  cfg.Mic = "test";
  cfg.Quality = "standard";
  return cfg;
}

struct Timing {
  double first = -1;  // ms to the first complete picture
  double stop = -1;   // ms from the quit request (Stop) to the end
};

// FFmpeg alone: read its output up to the first complete picture, then ask
// it to quit and wait for it.
Timing alone(const std::string& ffmpeg) {
  Timing t;
  const auto args = engine::buildArgs(util::platform(), app::Mode::Preview, false, "", previewConfig());
  const auto t0 = Clock::now();
  auto started = util::ChildProcess::start(ffmpeg, args);
  if (!started) return t;
  auto& child = *started;
  std::thread errDrain([&] { util::FdReader(child->stderrFd(), 64 * 1024).drain(); });
  util::FdReader out(child->stdoutFd(), 256 * 1024);
  std::string line;
  long long length = -1;
  while (out.readLine(line, 256 * 1024, false) == util::FdReader::Outcome::Ok) {
    const std::string low = util::toLower(util::trimSpace(line));
    if (util::startsWith(low, "content-length:")) util::parseInt64(util::trimSpace(low.substr(15)), &length);
    if (util::trimSpace(line).empty() && length > 0) {
      std::string picture;
      if (out.readExact(picture, static_cast<size_t>(length)) == util::FdReader::Outcome::Ok)
        t.first = msSince(t0);
      break;
    }
  }
  const auto t1 = Clock::now();
  child->writeStdin("q\n");
  out.drain();
  errDrain.join();
  child->wait();
  t.stop = msSince(t1);
  return t;
}

// The encoder: Start of a preview until a picture is stored, Stop until it
// returns with the state back to idle.
Timing encoder(const std::string& ffmpeg) {
  Timing t;
  auto a = std::make_shared<app::App>();
  a->ffmpeg = ffmpeg;
  a->dir = "/nonexistent-bench-dir";  // saving the settings fails quietly
  auto devices = std::make_shared<app::Devices>();
  devices->Video = {{"test", "Test picture", ""}};
  devices->Audio = {{"test", "Test tone", ""}};
  {
    util::MutexLock l(a->mu);
    a->devices = devices;
  }
  const auto t0 = Clock::now();
  if (engine::Start(*a, app::Mode::Preview, "test", "test", "standard", false, false, false)) return t;
  for (;;) {
    {
      util::MutexLock l(a->mu);
      if (a->frame) break;
    }
    if (msSince(t0) > 20000) return t;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  t.first = msSince(t0);
  const auto t1 = Clock::now();
  a->Stop();
  t.stop = msSince(t1);
  // Let the attempt's tasks let go of the App before the next round.
  while (a.use_count() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return t;
}

struct Summary {
  double median, min, max;
};

Summary summarise(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

void row(const char* what, const std::vector<double>& v) {
  const Summary s = summarise(v);
  std::printf("%-34s median %7.1f ms   min %7.1f   max %7.1f\n", what, s.median, s.min, s.max);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string ffmpeg = argc > 1 ? argv[1] : "/usr/bin/ffmpeg";
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  std::vector<double> aloneFirst, aloneStop, encFirst, encStop;
  for (int i = 0; i < rounds; i++) {
    const Timing a = alone(ffmpeg);
    const Timing e = encoder(ffmpeg);
    if (a.first < 0 || e.first < 0) {
      std::fprintf(stderr, "round %d: no picture (ffmpeg %s)\n", i + 1, ffmpeg.c_str());
      return 1;
    }
    aloneFirst.push_back(a.first);
    aloneStop.push_back(a.stop);
    encFirst.push_back(e.first);
    encStop.push_back(e.stop);
  }
  std::printf("%d rounds, %s, preview of the test picture and tone at standard quality\n", rounds,
              ffmpeg.c_str());
  row("ffmpeg alone: first picture", aloneFirst);
  row("encoder: Start to first picture", encFirst);
  row("ffmpeg alone: \"q\" to exit", aloneStop);
  row("encoder: Stop to idle", encStop);
  const double overhead = summarise(encFirst).median / summarise(aloneFirst).median - 1;
  std::printf("encoder overhead on the first picture (medians): %+.1f %%\n", overhead * 100);
  return 0;
}
