#pragma once
// Child processes: an argument list handed to the program unchanged (never a
// shell), pipes, time limits that kill, and reaping. Every child runs in a
// process group of its own; a kill ends the whole group. The encoder ignores
// SIGPIPE (set up on first use here); children get the default back.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace util {

struct RunOptions {
  // Kill the child when it has not ended after this span; zero means no limit.
  std::chrono::milliseconds timeout{0};
  // Collect standard error into the same text as standard output, in the
  // order written; when false standard error is discarded.
  bool mergeStderr = true;
};

struct RunResult {
  bool started = false;   // false: it could not be started (startError says why)
  bool timedOut = false;  // killed at the time limit
  int exitCode = -1;      // exit status of a normal exit, else -1
  std::string output;     // what was collected
  std::string startError;
};

// Runs `path` with `args` (argv[0] is `path`), standard input from /dev/null,
// and collects its output until it ends or the limit kills it.
RunResult runCollect(const std::string& path, const std::vector<std::string>& args,
                     const RunOptions& options = {});

// A started child with pipes to its standard input, output and error.
// kill() may be called from any task at any time, also after the child has
// been waited for (then it does nothing: a reaped pid is never signalled).
class ChildProcess {
 public:
  // Sets up the three pipes (input, output, error, all three even when one
  // fails) and starts the program. Pipe failures come back as their texts
  // joined by line feeds; a start failure as its text.
  static Result<std::unique_ptr<ChildProcess>> start(const std::string& path,
                                                      const std::vector<std::string>& args);
  ~ChildProcess();  // kills and reaps a child that was not waited for

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  int stdoutFd() const { return out_; }
  int stderrFd() const { return err_; }
  // Writes all bytes to the child's standard input; false on failure.
  bool writeStdin(std::string_view bytes);
  // Sends the unconditional kill signal to the child's process group.
  void kill();
  // Waits for the child to end and reaps it; returns the exit status of a
  // normal exit, else -1.
  int wait();

 private:
  ChildProcess() = default;
  struct State;
  std::shared_ptr<State> state_;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
};

}  // namespace util
