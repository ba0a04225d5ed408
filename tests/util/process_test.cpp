#include "util/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "support/wait.h"
#include "util/fd_reader.h"
#include "util/text.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;
using testing_support::TempDir;

util::Result<util::RunResult> sh(const std::string& script, util::RunOptions opts = {}) {
  return util::runCollect("/bin/sh", {"-c", script}, opts);
}

std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// True when pid is no child of ours any more (it was reaped).
bool reaped(pid_t pid) {
  int status;
  return ::waitpid(pid, &status, WNOHANG) < 0 && errno == ECHILD;
}

TEST(RunCollectTasks, ExitStatus) {
  struct Case {
    const char* script;
    int code;
  } cases[] = {
      {"exit 0", 0}, {"exit 3", 3}, {"exit 255", 255}, {"kill -9 $$", -1},  // a signal is no normal exit
  };
  for (const auto& c : cases) {
    const auto r = sh(c.script);
    ASSERT_TRUE(r) << c.script << ": " << r.error().text;
    EXPECT_FALSE(r->timedOut) << c.script;
    EXPECT_EQ(r->exitCode, c.code) << c.script;
  }
}

TEST(RunCollectTasks, ProgramThatDoesNotExist) {
  TempDir tmp;
  for (const std::string& path : {tmp.file("missing"), tmp.path()}) {
    const auto r = util::runCollect(path, {"-protocols"});
    ASSERT_FALSE(r) << path;
    EXPECT_NE(r.error().text.find(path), std::string::npos) << r.error().text;
  }
}

TEST(RunCollectTasks, ArgumentsReachTheProgramUnchanged) {
  // No shell is involved: quotes, blanks, an empty argument and $ stay as they are.
  const auto r = util::runCollect(
      "/bin/sh", {"-c", "for a in \"$@\"; do printf '<%s>' \"$a\"; done", "x", "a b", "", "$HOME", "'q'"});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->output, "<a b><><$HOME><'q'>");
}

TEST(RunCollectTasks, OutputAndErrorInWriteOrder) {
  const std::string script = "echo 1; echo 2 >&2; echo 3; echo 4 >&2; printf tail";
  EXPECT_EQ(sh(script)->output, "1\n2\n3\n4\ntail");

  util::RunOptions outOnly;
  outOnly.mergeStderr = false;
  EXPECT_EQ(sh(script, outOnly)->output, "1\n3\ntail");
}

TEST(RunCollectTasks, StandardInputIsEmpty) { EXPECT_EQ(util::runCollect("/bin/cat", {})->output, ""); }

TEST(RunCollectTasks, LimitKillsASleepingChild) {
  util::RunOptions opts;
  opts.timeout = milliseconds(1000);
  const auto t0 = Clock::now();
  const auto r = sh("echo before; sleep 30; echo after", opts);
  EXPECT_LT(Clock::now() - t0, seconds(10));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_TRUE(r->timedOut);
  EXPECT_EQ(r->exitCode, -1);
  EXPECT_EQ(r->output, "before\n");
}

TEST(RunCollectTasks, LimitEndsAGrandchildThatHoldsTheOutput) {
  // The shell ends at once, but a program it left behind keeps the pipe
  // open; the kill at the limit reaches it through the process group.
  TempDir tmp;
  const std::string pidFile = tmp.file("pid");
  util::RunOptions opts;
  opts.timeout = milliseconds(1000);
  const auto t0 = Clock::now();
  const auto r = sh("sleep 30 & echo $! > '" + pidFile + "'; echo started", opts);
  EXPECT_LT(Clock::now() - t0, seconds(10));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_TRUE(r->timedOut);
  EXPECT_EQ(r->output, "started\n");

  const std::string pidText = util::runCollect("/bin/cat", {pidFile})->output;
  const pid_t grandchild = static_cast<pid_t>(std::stol(pidText));
  // Gone (or a zombie waiting for its new parent) well within the bound.
  const bool gone = testing_support::waitUntil([&] {
    const std::string stat = util::runCollect("/bin/sh", {"-c", "ps -o stat= -p " + pidText})->output;
    const std::string_view st = util::trimSpace(stat);
    return st.empty() || st[0] == 'Z';
  });
  EXPECT_TRUE(gone) << grandchild;
}

TEST(RunCollectTasks, ChildThatClosesItsOutputIsStillWaitedForWithinTheLimit) {
  util::RunOptions opts;
  opts.timeout = milliseconds(300);
  const auto r = sh("exec >&- 2>&-; sleep 30", opts);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_TRUE(r->timedOut);
  EXPECT_EQ(r->exitCode, -1);

  opts.timeout = seconds(20);
  const auto quick = sh("exec >&- 2>&-; sleep 0.1; exit 4", opts);
  ASSERT_TRUE(quick) << quick.error().text;
  EXPECT_FALSE(quick->timedOut);
  EXPECT_EQ(quick->exitCode, 4);
}

TEST(RunCollectTasks, OutputBeyondTheCapIsDropped) {
  util::RunOptions opts;
  opts.maxOutput = 10;
  const auto r = sh("i=0; while [ $i -lt 1000 ]; do echo 0123456789; i=$((i+1)); done", opts);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->output, "0123456789");
  EXPECT_EQ(r->exitCode, 0);
}

TEST(ProcessTasks, NoDescriptorLeaksIntoTheChild) {
  // A descriptor opened without close-on-exec, as a library might do.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  auto child = util::ChildProcess::start("/bin/sh", {"-c", "sleep 5"});
  ASSERT_TRUE(child.ok());
  std::string probe;
  for (int fd : {leaky, (*child)->stdoutFd(), (*child)->stderrFd()}) {
    const std::string n = std::to_string(fd);
    probe += "[ -e /dev/fd/" + n + " ] && echo " + n + " open;";
  }
  EXPECT_EQ(sh(probe + "true")->output, "");

  auto second = util::ChildProcess::start("/bin/sh", {"-c", probe + "true"});
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(readAll((*second)->stdoutFd()), "");
  EXPECT_EQ((*second)->wait(), 0);
  ::close(leaky);
}

TEST(ProcessTasks, ChildGetsDefaultSignalsAndAnEmptyMask) {
  // The encoder blocks SIGINT and ignores SIGPIPE; its children must not
  // inherit either, or an FFmpeg could not be interrupted the usual way.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  struct sigaction ign {
  }, oldInt{};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ign, &oldInt);

  for (const char* sig : {"INT", "PIPE"}) {
    const auto r = sh(std::string("kill -") + sig + " $$; echo survived");
    EXPECT_TRUE(r) << sig << ": " << r.error().text;  // no early return: the mask is restored below
    if (!r) continue;
    EXPECT_EQ(r->output, "") << sig;
    EXPECT_EQ(r->exitCode, -1) << sig;
  }

  sigaction(SIGINT, &oldInt, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

TEST(ProcessTasks, PipesCarryInputOutputAndError) {
  auto child =
      util::ChildProcess::start("/bin/sh", {"-c", "read line; echo \"got $line\"; echo err >&2; exit 7"});
  ASSERT_TRUE(child.ok()) << child.error().text;
  EXPECT_TRUE((*child)->writeStdin("q\n"));
  EXPECT_EQ(readAll((*child)->stdoutFd()), "got q\n");
  EXPECT_EQ(readAll((*child)->stderrFd()), "err\n");
  EXPECT_EQ((*child)->wait(), 7);
  EXPECT_EQ((*child)->wait(), 7);
  EXPECT_TRUE(reaped((*child)->pid()));
}

// Descriptors 3 and 4 of the child are pipes to us, and nothing above them
// is open in the child.
TEST(ProcessTasks, ExtraOutputsReachUs) {
  auto child = util::ChildProcess::start(
      "/bin/sh", {"-c", "echo three >&3; echo four >&4; [ -e /dev/fd/5 ] && echo 5 open; exit 0"},
      {.extraOutputs = 2});
  ASSERT_TRUE(child.ok()) << child.error().text;
  EXPECT_EQ(readAll((*child)->extraFd(0)), "three\n");
  EXPECT_EQ(readAll((*child)->extraFd(1)), "four\n");
  EXPECT_EQ((*child)->extraFd(2), -1);
  EXPECT_EQ(readAll((*child)->stdoutFd()), "");
  EXPECT_EQ((*child)->wait(), 0);
}

// Our end of the child's standard input can be given away: the child reads
// what is written there and its end when that is closed.
TEST(ProcessTasks, StandardInputGivenAway) {
  auto child = util::ChildProcess::start("/bin/cat", {});
  ASSERT_TRUE(child.ok()) << child.error().text;
  util::Fd in = (*child)->releaseStdin();
  ASSERT_GE(in.get(), 0);
  EXPECT_EQ((*child)->releaseStdin().get(), -1);
  EXPECT_FALSE((*child)->writeStdin("lost"));
  (*child)->closeStdin();  // does not touch the given-away end
  ASSERT_EQ(::write(in.get(), "kept\n", 5), 5);
  in.reset();
  EXPECT_EQ(readAll((*child)->stdoutFd()), "kept\n");
  EXPECT_EQ((*child)->wait(), 0);
}

TEST(ProcessTasks, StartFailureIsAValue) {
  auto child = util::ChildProcess::start("/nonexistent/ffmpeg", {});
  ASSERT_FALSE(child.ok());
  EXPECT_NE(child.error().text.find("/nonexistent/ffmpeg"), std::string::npos);
}

TEST(ProcessTasks, WritingToAChildThatEndedFailsWithoutEndingUs) {
  auto child = util::ChildProcess::start("/bin/true", {});
  ASSERT_TRUE(child.ok());
  EXPECT_EQ((*child)->wait(), 0);
  EXPECT_FALSE((*child)->writeStdin(std::string(1 << 20, 'x')));
  (*child)->closeStdin();
  EXPECT_FALSE((*child)->writeStdin("q\n"));
}

TEST(ProcessTasks, KillFromAnotherTaskWhileWaiting) {
  auto child = util::ChildProcess::start("/bin/sh", {"-c", "sleep 30"});
  ASSERT_TRUE(child.ok());
  util::ChildProcess* cp = child->get();
  int code = 0;
  const auto t0 = Clock::now();
  std::thread waiter([&] { code = cp->wait(); });
  // The kill comes a moment later, while wait() blocks.
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_TRUE(cp->kill());
  waiter.join();
  EXPECT_LT(Clock::now() - t0, seconds(10));
  EXPECT_EQ(code, -1);
  EXPECT_TRUE(reaped(cp->pid()));
  // A reaped child is never signalled again.
  EXPECT_FALSE(cp->kill());
}

TEST(ProcessTasks, KillEndsTheWholeGroup) {
  // The grandchild holds the output pipe; after the kill it ends too, so
  // reading the pipe reaches its end.
  auto child = util::ChildProcess::start("/bin/sh", {"-c", "sleep 30 & echo up; wait"});
  ASSERT_TRUE(child.ok());
  util::FdReader r((*child)->stdoutFd(), 64);
  std::string line;
  ASSERT_EQ(r.readLine(line, 100), util::FdReader::Outcome::Ok);
  EXPECT_EQ(line, "up");
  EXPECT_TRUE((*child)->kill());
  const auto t0 = Clock::now();
  r.drain();
  EXPECT_LT(Clock::now() - t0, seconds(10));
  EXPECT_EQ((*child)->wait(), -1);
}

TEST(ProcessTasks, DestructorKillsAndReaps) {
  pid_t pid;
  {
    auto child = util::ChildProcess::start("/bin/sh", {"-c", "sleep 30"});
    ASSERT_TRUE(child.ok());
    pid = (*child)->pid();
  }
  EXPECT_TRUE(reaped(pid));
}

// A descriptor closes when its last owner goes, and stays open once given
// away; an owner that handed it on closes nothing.
TEST(Fd, ClosesWhatItOwns) {
  const auto openNull = [] { return util::Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); };
  const auto isOpen = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };

  int moved;
  {
    util::Fd first = openNull();
    moved = first.get();
    ASSERT_TRUE(isOpen(moved));
    util::Fd second = std::move(first);
    EXPECT_FALSE(first);
    EXPECT_EQ(second.get(), moved);
  }
  EXPECT_FALSE(isOpen(moved));

  int released;
  {
    util::Fd owner = openNull();
    released = owner.release();
    EXPECT_FALSE(owner);
  }
  EXPECT_TRUE(isOpen(released));

  util::Fd replaced = openNull();
  const int before = replaced.get();
  replaced.reset(released);
  EXPECT_FALSE(isOpen(before));
  EXPECT_EQ(replaced.get(), released);
  EXPECT_TRUE(replaced.close());
  EXPECT_FALSE(isOpen(released));
  EXPECT_TRUE(replaced.close());  // nothing held
}

// Reads a file written whole before reading starts.
class FdReaderTest : public ::testing::Test {
 protected:
  int open(const std::string& text) {
    const std::string p = tmp_.write("in", text);
    fd_ = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    return fd_;
  }
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
  }
  TempDir tmp_;
  int fd_ = -1;
};

using Outcome = util::FdReader::Outcome;

TEST_F(FdReaderTest, Lines) {
  struct Step {
    Outcome outcome;
    std::string line;
  };
  struct Case {
    std::string text;
    size_t bufferSize;
    size_t maxLength;
    bool lastLineCounts;
    std::vector<Step> steps;
  } cases[] = {
      {"a\nbb\r\n\nlast",
       4,
       10,
       true,
       {{Outcome::Ok, "a"},
        {Outcome::Ok, "bb"},
        {Outcome::Ok, ""},
        {Outcome::Ok, "last"},
        {Outcome::End, ""}}},
      {"a\nlast", 4, 10, false, {{Outcome::Ok, "a"}, {Outcome::End, ""}}},
      {"last\r", 64, 10, true, {{Outcome::Ok, "last"}, {Outcome::End, ""}}},
      {"", 64, 10, true, {{Outcome::End, ""}}},
      // The limit counts the line without its line end; the buffer grows to it.
      {"0123456789\r\n0123456789\n",
       2,
       10,
       true,
       {{Outcome::Ok, "0123456789"}, {Outcome::Ok, "0123456789"}, {Outcome::End, ""}}},
      {"ok\n01234567890\nnext\n", 2, 10, true, {{Outcome::Ok, "ok"}, {Outcome::TooLong, ""}}},
      {"ok\n01234567890123456789", 2, 10, true, {{Outcome::Ok, "ok"}, {Outcome::TooLong, ""}}},
      {"01234567890", 64, 10, true, {{Outcome::TooLong, ""}}},
      {std::string("bin\0ary\n", 8),
       64,
       20,
       true,
       {{Outcome::Ok, std::string("bin\0ary", 7)}, {Outcome::End, ""}}},
  };
  for (size_t i = 0; i < std::size(cases); i++) {
    const Case& c = cases[i];
    util::FdReader r(open(c.text), c.bufferSize);
    for (size_t s = 0; s < c.steps.size(); s++) {
      std::string line = "junk";
      EXPECT_EQ(r.readLine(line, c.maxLength, c.lastLineCounts), c.steps[s].outcome)
          << "case " << i << " step " << s;
      if (c.steps[s].outcome == Outcome::Ok) {
        EXPECT_EQ(line, c.steps[s].line) << "case " << i << " step " << s;
      }
    }
    ::close(fd_);
    fd_ = -1;
  }
}

TEST_F(FdReaderTest, ExactCountsAfterHeaderLines) {
  // The shape of a multipart picture stream: header lines, then a body.
  const std::string body(1000, 'J');
  util::FdReader r(open("--frame\r\nContent-length: 1000\r\n\r\n" + body + "\r\n--frame\r\nxyz"), 16);
  std::string line;
  ASSERT_EQ(r.readLine(line, 100), Outcome::Ok);
  EXPECT_EQ(line, "--frame");
  ASSERT_EQ(r.readLine(line, 100), Outcome::Ok);
  ASSERT_EQ(r.readLine(line, 100), Outcome::Ok);
  EXPECT_EQ(line, "");
  std::string got;
  ASSERT_EQ(r.readExact(got, 1000), Outcome::Ok);
  EXPECT_EQ(got, body);
  ASSERT_EQ(r.readLine(line, 100), Outcome::Ok);
  EXPECT_EQ(line, "");
  ASSERT_EQ(r.readLine(line, 100), Outcome::Ok);
  EXPECT_EQ(line, "--frame");
  EXPECT_EQ(r.readExact(got, 10), Outcome::End);
  EXPECT_EQ(r.readExact(got, 0), Outcome::Ok);
}

TEST_F(FdReaderTest, ReadFailureAndDrain) {
  util::FdReader bad(-1, 16);
  std::string s;
  EXPECT_EQ(bad.readLine(s, 10), Outcome::Failed);
  EXPECT_EQ(bad.readExact(s, 1), Outcome::Failed);

  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  std::thread writer([&] {
    const std::string chunk(100000, 'x');
    for (int i = 0; i < 20; i++) ASSERT_EQ(::write(p[1], chunk.data(), chunk.size()), 100000);
    ::close(p[1]);
  });
  util::FdReader r(p[0], 4096);
  r.drain();  // returns only once the writer has finished and closed
  writer.join();
  EXPECT_EQ(r.readLine(s, 10), Outcome::End);
  ::close(p[0]);
}

}  // namespace
