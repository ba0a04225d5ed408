// Keeping the computer awake, with stand-ins for the platform's tools first
// on the PATH: what each platform starts, that the hold lasts as long as the
// object and ends the way the tool is meant to be let go, a tool that fails
// or will not end, and a missing tool told once per process.

#include "util/stay_awake.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "support/awake_tools.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "util/platform.h"

namespace {

using testing_support::AwakeTools;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::waitUntil;

// The lines a StayAwake gives its log, from whichever task.
class Lines {
 public:
  util::StayAwake::Log log() {
    return [this](const std::string& line) {
      std::lock_guard<std::mutex> l(mu_);
      lines_.push_back(line);
    };
  }
  std::vector<std::string> get() const {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

bool reaped(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(StayAwakeTasks, HoldsWhileItLivesAndLetsGoAfter) {
  struct Case {
    util::Platform platform;
    const char* tool;
    std::string args;
  } cases[] = {
      {util::Platform::Linux, "systemd-inhibit",
       "--what=idle:sleep --who=brenvola-test --why=A test hold --mode=block cat"},
      {util::Platform::Darwin, "caffeinate", "-i -w " + std::to_string(::getpid())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    TempDir dir;
    AwakeTools tools(dir);
    ScopedEnv path("PATH", tools.bin() + ":/usr/bin:/bin");
    Lines lines;
    pid_t pid = -1;
    {
      util::StayAwake awake(c.platform, "brenvola-test", "A test hold", lines.log());
      ASSERT_TRUE(awake.started());
      ASSERT_TRUE(waitUntil([&] { return !tools.holds().empty(); }));
      const auto holds = tools.holds();
      ASSERT_EQ(holds.size(), 1u);
      EXPECT_EQ(holds[0].tool, c.tool);
      EXPECT_EQ(holds[0].args, c.args);
      EXPECT_FALSE(holds[0].ended);
      pid = holds[0].pid;
    }
    // Let go as the tool is meant to be (an "end" line), not killed at the
    // limit, and reaped.
    const auto holds = tools.holds();
    ASSERT_EQ(holds.size(), 1u);
    EXPECT_TRUE(holds[0].ended);
    EXPECT_TRUE(reaped(pid));
    EXPECT_TRUE(lines.get().empty());
  }
}

// systemd-inhibit without a system bus ends at once: the log is told, with
// its words, while the hold would still last.
TEST(StayAwakeTasks, ToolThatEndsEarlyIsTold) {
  TempDir dir;
  dir.write("bin/systemd-inhibit",
            "#!/bin/sh\necho 'Failed to connect to bus: No such file or directory' >&2\nexit 1\n", 0755);
  ScopedEnv path("PATH", dir.file("bin"));
  Lines lines;
  util::StayAwake awake(util::Platform::Linux, "brenvola-test", "A test hold", lines.log());
  EXPECT_TRUE(awake.started());
  ASSERT_TRUE(waitUntil([&] { return !lines.get().empty(); }));
  EXPECT_EQ(lines.get(),
            std::vector<std::string>{"the computer is no longer kept awake: systemd-inhibit ended "
                                     "(Failed to connect to bus: No such file or directory)"});
}

// A tool that neither reads its input nor ends when asked is killed at the
// limit, with what it started, and reaped; nothing is told of it.
TEST(StayAwakeTasks, ToolThatWillNotEndIsKilled) {
  TempDir dir;
  const std::string pids = dir.file("pids");
  dir.write("bin/systemd-inhibit",
            "#!/bin/sh\ntrap '' TERM\nsleep 600 &\necho $$ $! > '" + pids + "'\nwait\n", 0755);
  ScopedEnv path("PATH", dir.file("bin") + ":/usr/bin:/bin");
  Lines lines;
  std::vector<pid_t> started;
  {
    util::StayAwake awake(util::Platform::Linux, "brenvola-test", "A test hold", lines.log());
    ASSERT_TRUE(waitUntil([&] {
      std::ifstream in(pids);
      pid_t a = -1, b = -1;
      if (!(in >> a >> b)) return false;
      started = {a, b};
      return true;
    }));
  }
  EXPECT_TRUE(reaped(started[0]));
  // The tool's own child is killed with it: gone, or a zombie for init to
  // reap, once it has finished dying.
  std::string text;
  EXPECT_TRUE(waitUntil([&] {
    std::ifstream stat("/proc/" + std::to_string(started[1]) + "/stat");
    text.clear();
    std::getline(stat, text);
    return text.empty() || text.find(") Z ") != std::string::npos;
  })) << text;
  EXPECT_TRUE(lines.get().empty());
}

// Without the tool nothing is held, and of all the holds of this process only
// the first tells the log.
TEST(StayAwakeTasks, MissingToolIsToldOncePerProcess) {
  TempDir dir;
  ScopedEnv path("PATH", dir.path());
  Lines lines;
  for (util::Platform p : {util::Platform::Linux, util::Platform::Linux, util::Platform::Darwin}) {
    util::StayAwake awake(p, "brenvola-test", "A test hold", lines.log());
    EXPECT_FALSE(awake.started());
  }
  EXPECT_EQ(lines.get(),
            std::vector<std::string>{"the computer is not kept awake: systemd-inhibit was not found"});
}

}  // namespace
