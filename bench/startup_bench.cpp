// Start-up: from starting the encoder binary until its page answers, beside
// the FFmpeg runs that start-up makes ("-protocols" once and the device
// listings of this platform) run one after the other by themselves; the
// "-protocols" run's own time is what asking it a second time would add.
// Rounds alternate between the two so that a busy machine weighs on both
// alike.
//
//   startup_bench <encoder binary> [ffmpeg] [rounds]

#include <fcntl.h>
#include <httplib.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "util/fs.h"
#include "util/platform.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Starts `argv` with standard output and error to /dev/null; -1 on failure.
pid_t spawnQuiet(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
  std::vector<char*> args;
  for (const auto& s : argv) args.push_back(const_cast<char*>(s.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envText;
  // `env` replaces the variables of the same name.
  for (char** e = environ; *e; e++) {
    const std::string var = *e;
    const std::string name = var.substr(0, var.find('=') + 1);
    if (std::none_of(env.begin(), env.end(), [&](const std::string& v) { return v.rfind(name, 0) == 0; }))
      envText.push_back(var);
  }
  envText.insert(envText.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (const auto& s : envText) envp.push_back(const_cast<char*>(s.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

int waitFor(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// CPU time in ms of all threads of process `pid` so far (its children not
// counted), from the scheduler's figures in nanoseconds.
double ownCpu(pid_t pid) {
  double ns = 0;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator(tasks, ec)) {
    auto text = util::readFile(t.path().string() + "/schedstat");
    if (text) ns += std::atof(text->c_str());
  }
  return ns / 1e6;
}

// The FFmpeg runs of start-up, one after the other.
double childrenCpuMs() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

// CPU time in ms of the children that process `pid` has waited for, from
// /proc/<pid>/stat (clock ticks).
double waitedChildrenCpu(pid_t pid) {
  auto text = util::readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return -1;
  // Fields after the command name in parentheses: state is field 3, cutime
  // and cstime are fields 16 and 17.
  std::istringstream in(text->substr(text->rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 17 && in >> field; i++)
    if (i == 16 || i == 17) ticks += std::atof(field.c_str());
  return ticks * 1e3 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double ffmpegAlone(const std::string& ffmpeg, double* cpu, double* protocols) {
  const double before = childrenCpuMs();
  std::vector<std::vector<std::string>> runs = {
      {ffmpeg, "-hide_banner", "-protocols"},
  };
  switch (util::platform()) {
    case util::Platform::Darwin:
    case util::Platform::Windows:
      runs.push_back({ffmpeg, "-hide_banner", "-f", "avfoundation", "-list_devices", "true", "-i", ""});
      break;
    case util::Platform::Linux:
      runs.push_back({ffmpeg, "-hide_banner", "-sources", "v4l2"});
      runs.push_back({ffmpeg, "-hide_banner", "-sources", "alsa"});
      break;
  }
  const auto t0 = Clock::now();
  for (const auto& r : runs) {
    const auto start = Clock::now();
    const pid_t pid = spawnQuiet(r);
    if (pid < 0) return -1;
    waitFor(pid);
    if (r.back() == "-protocols") *protocols = msSince(start);
  }
  const double took = msSince(t0);
  *cpu = childrenCpuMs() - before;
  return took;
}

// The encoder with a fresh settings folder: start until GET of the page
// address in its `running` file answers 200.
double encoderStart(const std::string& binary, const std::string& ffmpeg, const std::string& work,
                    double* runningSeen, double* cpu, double* childCpu) {
  std::filesystem::remove_all(work);
  std::filesystem::create_directories(work + "/home");
  const std::string dir = work + "/settings";
  const auto t0 = Clock::now();
  // FFmpeg is found as a user's start finds it, on the PATH.
  const std::string ffmpegDir = std::filesystem::path(ffmpeg).parent_path();
  const char* path = std::getenv("PATH");
  const pid_t pid = spawnQuiet({binary, "-config-dir", dir, "-port", "0", "-no-browser"},
                               {"HOME=" + work + "/home", "PATH=" + ffmpegDir + ":" + (path ? path : "")});
  if (pid < 0) return -1;
  double took = -1;
  while (msSince(t0) < 20000) {
    // The file is written in one go but may be read half-written: it is read
    // again until the page answers to the address in it.
    auto address = util::readFile(dir + "/running");
    const std::string prefix = "http://127.0.0.1:";
    if (address && address->rfind(prefix, 0) == 0 && address->find("/?k=") != std::string::npos) {
      if (*runningSeen < 0) *runningSeen = msSince(t0);
      const std::string rest = address->substr(prefix.size());
      const size_t slash = rest.find('/');
      httplib::Client c("127.0.0.1", std::atoi(rest.substr(0, slash).c_str()));
      c.set_connection_timeout(std::chrono::seconds(2));
      auto res = c.Get(rest.substr(slash));
      if (res && res->status == 200) {
        took = msSince(t0);
        *cpu = ownCpu(pid);
        *childCpu = waitedChildrenCpu(pid);
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  kill(pid, SIGINT);
  waitFor(pid);
  return took;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: startup_bench <encoder binary> [ffmpeg] [rounds]\n");
    return 2;
  }
  const std::string binary = argv[1];
  const std::string ffmpeg = argc > 2 ? argv[2] : "/usr/bin/ffmpeg";
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 15;
  char tmpl[] = "/tmp/startup_bench.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string work = std::string(tmpl) + "/run";
  std::vector<double> alone, enc, running, cpu, aloneCpu, childCpu, protocols;
  for (int i = 0; i < rounds; i++) {
    double ac = -1, pr = -1;
    const double a = ffmpegAlone(ffmpeg, &ac, &pr);
    double r = -1, c = -1, cc = -1;
    const double e = encoderStart(binary, ffmpeg, work, &r, &c, &cc);
    if (a < 0 || e < 0) {
      std::fprintf(stderr, "round %d failed (ffmpeg %.1f ms, encoder %.1f ms)\n", i + 1, a, e);
      std::filesystem::remove_all(tmpl);
      return 1;
    }
    alone.push_back(a);
    enc.push_back(e);
    running.push_back(r);
    cpu.push_back(c);
    aloneCpu.push_back(ac);
    childCpu.push_back(cc);
    protocols.push_back(pr);
  }
  std::filesystem::remove_all(tmpl);
  std::sort(alone.begin(), alone.end());
  std::sort(enc.begin(), enc.end());
  std::printf("%d rounds, %s\n", rounds, ffmpeg.c_str());
  std::printf("%-40s median %7.1f ms   min %7.1f   max %7.1f\n", "ffmpeg alone: start-up runs", median(alone),
              alone.front(), alone.back());
  std::printf("%-40s median %7.1f ms\n", "of which the -protocols run", median(protocols));
  std::printf("%-40s median %7.1f ms   min %7.1f   max %7.1f\n", "encoder: start to page answering",
              median(enc), enc.front(), enc.back());
  std::sort(running.begin(), running.end());
  std::printf("%-40s median %7.1f ms   min %7.1f   max %7.1f\n", "encoder: start to `running` written",
              median(running), running.front(), running.back());
  std::sort(cpu.begin(), cpu.end());
  std::printf("%-40s median %7.1f ms   min %7.1f   max %7.1f\n", "encoder's own CPU time until then",
              median(cpu), cpu.front(), cpu.back());
  std::printf("%-40s median %7.1f ms\n", "CPU time of the FFmpeg runs alone", median(aloneCpu));
  std::printf("%-40s median %7.1f ms\n", "CPU time of the encoder's FFmpeg runs", median(childCpu));
  std::printf("encoder adds (medians): %+.1f ms (ratio %.2f); aim: under 20 ms\n",
              median(enc) - median(alone), median(enc) / median(alone));
  return 0;
}
