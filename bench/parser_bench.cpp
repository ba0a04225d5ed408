// Scaling of the two readers of FFmpeg's output with their input:
//
// - the standard-error handler over an hour of FFmpeg output (36,000 sound
//   level lines with the progress blocks between them), built from a few
//   seconds of FFmpeg's real output of a preview run, and fed through a pipe
//   as a run reads it;
// - the preview reader over 10,000 pictures of FFmpeg's real multipart output.
//
// Each is timed at a quarter, a half and the whole of its input, beside the
// bare reading of the same bytes from the same pipe (lines, or all bytes).
//
//   parser_bench [ffmpeg]

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "engine/args.h"
#include "engine/control.h"
#include "engine/monitor.h"
#include "engine/preview.h"
#include "util/fd_reader.h"
#include "util/platform.h"
#include "util/process.h"
#include "util/text.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Recording {
  std::vector<std::string> stderrLines;
  std::string stdoutBytes;
};

// Three seconds of a preview run of the test picture and tone.
Recording record(const std::string& ffmpeg) {
  Recording r;
  app::Config cfg;
  cfg.Cam = "test";
  cfg.Mic = "test";
  cfg.Quality = "standard";
  auto started = util::ChildProcess::start(
      ffmpeg, engine::buildArgs(util::platform(), app::Mode::Preview, false, "", cfg));
  if (!started) return r;
  auto& child = *started;
  std::thread out([&] {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(child->stdoutFd(), buf, sizeof buf);
      if (n <= 0) break;
      if (r.stdoutBytes.size() < (8u << 20)) r.stdoutBytes.append(buf, static_cast<size_t>(n));
    }
  });
  std::thread quit([&] {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    child->writeStdin("q\n");
  });
  util::FdReader err(child->stderrFd(), 64 * 1024);
  std::string line;
  while (err.readLine(line, 1 << 20) == util::FdReader::Outcome::Ok) r.stderrLines.push_back(line);
  quit.join();
  out.join();
  child->wait();
  return r;
}

// An hour of standard error: `levels` level lines (each after the frame line
// that FFmpeg prints before it) with a progress block after every fifth,
// taken in turn from the recorded ones.
std::string stderrHour(const std::vector<std::string>& lines, int levels) {
  std::vector<std::string> levelPairs, blocks;
  std::string block;
  for (size_t i = 0; i < lines.size(); i++) {
    const std::string& l = lines[i];
    if (util::contains(l, "lavfi.astats.Overall.RMS_level=") && i > 0)
      levelPairs.push_back(lines[i - 1] + "\n" + l + "\n");
    // The level lines and their frame lines come between the lines of a
    // block; they are not part of it.
    const bool ofLevel = util::contains(l, "] frame:") || util::contains(l, "lavfi.");
    if (util::startsWith(l, "frame=")) block.clear();
    if (!ofLevel && (!block.empty() || util::startsWith(l, "frame="))) block += l + "\n";
    if (util::startsWith(l, "progress=") && !block.empty()) {
      blocks.push_back(block);
      block.clear();
    }
  }
  if (levelPairs.empty() || blocks.empty()) return "";
  std::string text;
  for (int i = 0; i < levels; i++) {
    text += levelPairs[static_cast<size_t>(i) % levelPairs.size()];
    if (i % 5 == 4) text += blocks[static_cast<size_t>(i / 5) % blocks.size()];
  }
  return text;
}

// 10,000 pictures: the first complete part of the recorded multipart output,
// repeated.
std::string picturesText(const std::string& out, int pictures) {
  const std::string boundary = "--ffmpeg";
  const size_t first = out.find(boundary);
  if (first == std::string::npos) return "";
  const size_t second = out.find(boundary, first + boundary.size());
  if (second == std::string::npos) return "";
  const std::string part = out.substr(first, second - first);
  std::string text;
  text.reserve(part.size() * static_cast<size_t>(pictures));
  for (int i = 0; i < pictures; i++) text += part;
  return text;
}

// Seconds `consume` takes to read `text` from a pipe that a second thread
// fills; the best of five.
double throughPipe(const std::string& text, const std::function<void(int)>& consume) {
  double best = 1e9;
  for (int round = 0; round < 5; round++) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    const auto t0 = Clock::now();
    std::thread writer([&] {
      size_t off = 0;
      while (off < text.size()) {
        const ssize_t n = ::write(fds[1], text.data() + off, std::min<size_t>(text.size() - off, 1 << 16));
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::close(fds[1]);
    });
    consume(fds[0]);
    writer.join();
    best = std::min(best, secondsSince(t0));
    ::close(fds[0]);
  }
  return best;
}

std::shared_ptr<app::App> benchApp(std::uint64_t run) {
  auto a = std::make_shared<app::App>();
  util::MutexLock l(a->mu);
  a->runId = run;
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string ffmpeg = argc > 1 ? argv[1] : "/usr/bin/ffmpeg";
  const Recording rec = record(ffmpeg);
  const std::uint64_t run = 7;
  auto a = benchApp(run);
  bool ok = true;

  std::printf("standard-error handler (an hour = 36,000 level lines; FFmpeg writes it in 3600 s)\n");
  for (const int levels : {9000, 18000, 36000}) {
    const std::string text = stderrHour(rec.stderrLines, levels);
    if (text.empty()) {
      std::fprintf(stderr, "no level lines or progress blocks recorded from %s\n", ffmpeg.c_str());
      return 1;
    }
    const double bare = throughPipe(text, [&](int fd) {
      util::FdReader r(fd, engine::kStderrBuffer);
      std::string line;
      while (r.readLine(line, engine::kStderrMaxLine) == util::FdReader::Outcome::Ok) {
      }
    });
    const double handled = throughPipe(text, [&](int fd) {
      util::FdReader r(fd, engine::kStderrBuffer);
      std::string line;
      engine::SecretMask mask;
      engine::MonitorState st;
      while (r.readLine(line, engine::kStderrMaxLine) == util::FdReader::Outcome::Ok)
        engine::handleStderrLine(engine::RunHandle(*a, run), engine::FFmpegRole::whole, line, mask, st);
    });
    const double lines = static_cast<double>(std::count(text.begin(), text.end(), '\n'));
    std::printf(
        "  %6d level lines, %8.0f lines: %8.1f ms (%5.0f ns/line), bare reading %6.1f ms, ratio %5.1f, "
        "%6.0fx faster than FFmpeg writes it\n",
        levels, lines, handled * 1e3, handled / lines * 1e9, bare * 1e3, handled / bare,
        levels / 10.0 / handled);
  }

  std::printf("preview reader (FFmpeg sends 2 pictures a second)\n");
  for (const int pictures : {2500, 5000, 10000}) {
    const std::string text = picturesText(rec.stdoutBytes, pictures);
    if (text.empty()) {
      std::fprintf(stderr, "no picture recorded from %s\n", ffmpeg.c_str());
      return 1;
    }
    const double bare = throughPipe(text, [](int fd) { util::FdReader(fd, 256 * 1024).drain(); });
    const double handled =
        throughPipe(text, [&](int fd) { engine::readPreview(engine::RunHandle(*a, run), fd); });
    {
      util::MutexLock l(a->mu);
      ok = ok && a->frame != nullptr;
      a->frame.reset();
    }
    std::printf(
        "  %6d pictures of %zu bytes: %8.1f ms (%5.1f us/picture), bare reading %6.1f ms, ratio %5.1f, "
        "%6.0fx faster than FFmpeg sends them\n",
        pictures, text.size() / static_cast<size_t>(pictures), handled * 1e3, handled / pictures * 1e6,
        bare * 1e3, handled / bare, pictures / 2.0 / handled);
  }
  if (!ok) {
    std::fprintf(stderr, "the preview reader stored no picture\n");
    return 1;
  }
  return 0;
}
