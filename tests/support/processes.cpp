/*
 * Reads the state of other processes from /proc and drains pipes on a thread. Processes may end
 * while /proc is being walked, so an entry that can't be read or parsed is passed over rather than
 * treated as a failure.
 */
#include "support/processes.h"

#include <dirent.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace testing_support {

// The kernel keeps at most 15 characters of a program's name, so a longer `comm` finds nothing.
std::vector<pid_t> childrenOf(pid_t parent, const std::string& comm) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    // Names that aren't numbers, such as "self", become 0 and are skipped.
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string stat;
    std::getline(in, stat);
    // The name may itself hold spaces and brackets, hence the last ')': "12 (a) b) S 7" gives the
    // name "a) b", state S and parent 7.
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 > stat.size()) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && stat.substr(open + 1, close - open - 1) == comm) out.push_back(pid);
  }
  ::closedir(d);
  return out;
}

bool signalPending(pid_t pid, int sig) {
  // "ShdPnd:\t0000000000000002": the signals pending for the whole process,
  // signal n as bit n - 1.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("ShdPnd:", 0) != 0) continue;
    const unsigned long long mask = std::strtoull(line.c_str() + 7, nullptr, 16);
    // Signal 2 with mask 2: 2 >> 1 leaves 1, so it is pending.
    return ((mask >> (sig - 1)) & 1) != 0;
  }
  return false;
}

std::thread drainPipes(std::vector<int> fds, std::function<void(int fd, std::string_view bytes)> sink) {
  // The thread owns its copies of the list and of `sink`, which runs on this thread; the
  // descriptors are not closed here.
  return std::thread([fds = std::move(fds), sink = std::move(sink)] {
    std::vector<pollfd> polled;
    for (int fd : fds) polled.push_back({fd, POLLIN, 0});
    size_t open = polled.size();
    char buf[4096];
    while (open > 0) {
      if (::poll(polled.data(), polled.size(), -1) < 0) continue;
      for (auto& p : polled) {
        // A hang-up without POLLIN also leads to the read, which then reports the end.
        if (p.fd < 0 || p.revents == 0) continue;
        const ssize_t n = ::read(p.fd, buf, sizeof buf);
        if (n <= 0) {
          // poll ignores negative descriptors, so an ended one no longer wakes the loop.
          p.fd = -1;
          open--;
          continue;
        }
        sink(p.fd, std::string_view(buf, static_cast<size_t>(n)));
      }
    }
  });
}

std::vector<std::string> commandLinesHolding(std::string_view text) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Searched while the arguments are still separated by NUL bytes, so a `text` of "-i a" does
    // not match the two arguments "-i" and "a".
    if (args.find(text) == std::string::npos) continue;
    std::replace(args.begin(), args.end(), '\0', ' ');
    out.push_back(pid + ": " + args);
  }
  return out;
}

}  // namespace testing_support
