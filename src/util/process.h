#pragma once
// Child processes: an argument list handed to the program unchanged (never a
// shell), pipes, time limits that kill, and reaping. Every child runs in a
// process group of its own; a kill ends the whole group. The encoder ignores
// SIGPIPE (set up on first use here); children get the default back, with an
// empty signal mask. No descriptor of the encoder leaks into a child: all
// pipes are close-on-exec and every descriptor above 2 is closed at the start.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/fd.h"
#include "util/result.h"

namespace util {

struct RunOptions {
  // Kill the child when it has not ended after this span; zero means no limit.
  std::chrono::milliseconds timeout{0};
  // Collect standard error into the same text as standard output, in the
  // order written; when false standard error is discarded.
  bool mergeStderr = true;
  // Bytes kept of the output; what comes after is read and thrown away.
  size_t maxOutput = 64 << 20;
};

struct RunResult {
  bool timedOut = false;  // killed at the time limit
  int exitCode = -1;      // exit status of a normal exit, else -1
  std::string output;     // what was collected
};

// Runs `path` with `args` (argv[0] is `path`), standard input from /dev/null,
// and collects its output until the output ends and the child has exited, or
// the limit kills its group. The child is always reaped before this returns.
// Fails with "pipe: reason" or "start PATH: reason" when it cannot be started.
Result<RunResult> runCollect(const std::string& path, const std::vector<std::string>& args,
                             const RunOptions& options = {});

// Looks `name` up in a PATH value as a shell would: the first entry that
// holds an executable of that name that is not a folder, joined; "" when
// there is none or it was found through a relative entry.
std::string lookPath(const std::string& name, const std::string& pathValue);

// Starts `program` with `args` and does not wait for it: a program name
// without "/" is looked up in the PATH; standard input, output and error are
// /dev/null; a task of its own reaps it when it ends. A failure to start is
// returned (with its text).
Status startDetached(const std::string& program, const std::vector<std::string>& args);

struct ChildOptions {
  // Pipes from the child's descriptors 3, 4, ... (each the child's write end)
  // to us, in that order; extraFd(i) is our reading end of descriptor 3 + i.
  size_t extraOutputs = 0;
};

// A started child with pipes to its standard input, output and error.
// kill() may be called from any task at any time, also while another task is
// in wait() or after the child has been waited for (then it does nothing: a
// reaped pid is never signalled). The descriptors belong to the object and
// are closed by its destructor, except a standard input given away with
// releaseStdin; the accessors lend them.
class ChildProcess {
 public:
  // Sets up the three pipes (input, output, error, all three even when one
  // fails), then the extra output pipes, and starts the program. Pipe failures
  // come back as their texts joined by line feeds; a start failure as its text.
  static Result<std::unique_ptr<ChildProcess>> start(const std::string& path,
                                                     const std::vector<std::string>& args,
                                                     const ChildOptions& options = {});
  ~ChildProcess();  // kills and reaps a child that was not waited for

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  int stdoutFd() const { return out_.get(); }
  int stderrFd() const { return err_.get(); }
  // Our reading end of the child's descriptor 3 + i; -1 when there is none.
  int extraFd(size_t i) const { return i < extra_.size() ? extra_[i].get() : -1; }
  // Writes all bytes to the child's standard input; false on failure (also
  // when the child has closed it or the input was closed here).
  bool writeStdin(std::string_view bytes);
  // Closes our end of the child's standard input, so the child reads its end.
  void closeStdin();
  // Gives our end of the child's standard input to the caller; none when it
  // was closed or given away already. writeStdin and closeStdin then do
  // nothing.
  Fd releaseStdin();
  // Sends the unconditional kill signal to the child's process group; false
  // when the child was already reaped or the signal failed.
  bool kill();
  // Sends the termination signal (SIGTERM) to the child's process group,
  // which asks it to end; false when the child was already reaped or the
  // signal failed.
  bool terminate();
  // Waits for the child to end and reaps it; returns the exit status of a
  // normal exit, else -1. Later calls return the same answer.
  int wait();

 private:
  ChildProcess() = default;
  struct State;  // the standard input and what kill and wait share
  std::shared_ptr<State> state_;
  pid_t pid_ = -1;
  Fd out_, err_;
  std::vector<Fd> extra_;
};

}  // namespace util
