#include "util/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "util/text.h"
#include "util/thread_annotations.h"

extern char** environ;

namespace util {
namespace {

void ignoreSigpipeOnce() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

std::string errnoText(int err) { return toLower(std::strerror(err)); }

// A pipe whose both ends are close-on-exec; the child gets its end through
// dup2, which clears the flag on the copy only.
int makePipe(int fds[2]) {
#if defined(__APPLE__)
  if (::pipe(fds) != 0) return errno;
  for (int i = 0; i < 2; i++) {
    if (::fcntl(fds[i], F_SETFD, FD_CLOEXEC) != 0) {
      const int err = errno;
      ::close(fds[0]);
      ::close(fds[1]);
      return err;
    }
  }
  return 0;
#else
  return ::pipe2(fds, O_CLOEXEC) == 0 ? 0 : errno;
#endif
}

// What the child's descriptor 0, 1 or 2 becomes: a descriptor of ours, or
// /dev/null when it is -1; and what its descriptors 3, 4, ... become.
struct ChildFds {
  int in = -1;
  int out = -1;
  int err = -1;
  std::vector<int> extra;
};

// Whether spawn looks a program name without "/" up in the PATH.
enum class Lookup { exact, searchPath };

// Starts path with args in a new process group, with ChildFds as its
// descriptors and nothing else open. Returns 0 or an errno value.
int spawn(const std::string& path, const std::vector<std::string>& args, const ChildFds& fds, pid_t* pid,
          Lookup lookup = Lookup::exact) {
  ignoreSigpipeOnce();

  std::vector<std::string> argvText;
  argvText.reserve(args.size() + 1);
  argvText.push_back(path);
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(argvText.size() + 1);
  for (std::string& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return rc;
  posix_spawnattr_t attr;
  if (int rc = posix_spawnattr_init(&attr); rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return rc;
  }

  int rc = 0;
  std::vector<int> targets = {fds.in, fds.out, fds.err};
  targets.insert(targets.end(), fds.extra.begin(), fds.extra.end());
  const int count = static_cast<int>(targets.size());
  for (int target = 0; target < count && rc == 0; target++) {
    const int from = targets[static_cast<size_t>(target)];
    if (from >= 0) {
      // A descriptor that already has the target's number keeps its
      // close-on-exec flag through dup2 onto itself, so it is copied above
      // the targets first.
      if (from == target) {
        rc = posix_spawn_file_actions_adddup2(&actions, from, count);
        if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, count, target);
        if (rc == 0) rc = posix_spawn_file_actions_addclose(&actions, count);
      } else {
        rc = posix_spawn_file_actions_adddup2(&actions, from, target);
      }
    } else {
      rc = posix_spawn_file_actions_addopen(&actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY,
                                            0);
    }
  }
  short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#if defined(__APPLE__)
  // Only the descriptors named in the file actions are inherited.
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Descriptors opened by libraries without close-on-exec do not leak either.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, count);
#endif
  if (rc == 0) rc = posix_spawnattr_setflags(&attr, flags);
  if (rc == 0) rc = posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, sig);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &defaults);

  if (rc == 0) {
    rc = lookup == Lookup::searchPath ? posix_spawnp(pid, path.c_str(), &actions, &attr, argv.data(), environ)
                                      : posix_spawn(pid, path.c_str(), &actions, &attr, argv.data(), environ);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc;
}

int exitCodeOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// Blocks until pid has ended and reaps it; the exit code or -1.
int reap(pid_t pid) {
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) return exitCodeOf(status);
    if (r < 0 && errno == EINTR) continue;
    return -1;
  }
}

// Reaps pid if it has ended; true then, with its exit code.
bool tryReap(pid_t pid, int* code) {
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      *code = exitCodeOf(status);
      return true;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {  // not our child any more: nothing left to wait for
      *code = -1;
      return true;
    }
    return false;
  }
}

}  // namespace

Result<RunResult> runCollect(const std::string& path, const std::vector<std::string>& args,
                             const RunOptions& options) {
  using Clock = std::chrono::steady_clock;
  RunResult res;
  int fds[2];
  if (int err = makePipe(fds); err != 0) return Error("pipe: " + errnoText(err));
  Fd readEnd(fds[0]), writeEnd(fds[1]);
  ChildFds child;
  child.out = writeEnd.get();
  child.err = options.mergeStderr ? writeEnd.get() : -1;
  pid_t pid = -1;
  const int rc = spawn(path, args, child, &pid);
  writeEnd.reset();
  if (rc != 0) {
    return Error("start " + path + ": " + errnoText(rc));
  }

  const bool limited = options.timeout.count() > 0;
  const Clock::time_point deadline = Clock::now() + options.timeout;
  auto killAtLimit = [&] {
    ::kill(-pid, SIGKILL);
    res.timedOut = true;
  };

  // Read until the output ends or the limit passes.
  char buf[16384];
  for (;;) {
    int waitMs = -1;
    if (limited) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        killAtLimit();
        break;
      }
      waitMs = static_cast<int>(std::min<long long>(left.count(), 60'000));
    }
    pollfd p{readEnd.get(), POLLIN, 0};
    const int n = ::poll(&p, 1, waitMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) continue;  // the deadline is checked at the top
    const ssize_t got = ::read(readEnd.get(), buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    if (got == 0) break;
    const size_t room = options.maxOutput - std::min(options.maxOutput, res.output.size());
    res.output.append(buf, std::min(room, static_cast<size_t>(got)));
  }
  readEnd.reset();

  // The output has ended; the child may still run (it closed its output, or
  // a leftover of its group holds nothing of ours any more).
  if (res.timedOut || !limited) {
    res.exitCode = reap(pid);
  } else {
    int code = -1;
    while (!tryReap(pid, &code)) {
      if (Clock::now() >= deadline) {
        killAtLimit();
        code = reap(pid);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    res.exitCode = code;
  }
  if (res.timedOut) res.exitCode = -1;
  return res;
}

std::string lookPath(const std::string& name, const std::string& pathValue) {
  if (pathValue.empty()) return "";
  for (std::string dir : split(pathValue, ':')) {
    if (dir.empty()) dir = ".";
    const std::string p = dir.back() == '/' ? dir + name : dir + "/" + name;
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (::faccessat(AT_FDCWD, p.c_str(), X_OK, AT_EACCESS) != 0) continue;
    // A program found through a relative entry depends on the working
    // directory; it is not taken.
    return p[0] == '/' ? p : "";
  }
  return "";
}

Status startDetached(const std::string& program, const std::vector<std::string>& args) {
  pid_t pid = -1;
  if (const int rc = spawn(program, args, ChildFds{}, &pid, Lookup::searchPath); rc != 0) {
    return Error("start " + program + ": " + errnoText(rc));
  }
  std::thread([pid] { (void)reap(pid); }).detach();
  return std::nullopt;
}

struct ChildProcess::State {
  pid_t pid = -1;
  Mutex mu;  // held while signalling
  bool reaped GUARDED_BY(mu) = false;
  int code GUARDED_BY(mu) = -1;
  Mutex stdinMu;
  Fd in GUARDED_BY(stdinMu);  // our end of the child's standard input
};

Result<std::unique_ptr<ChildProcess>> ChildProcess::start(const std::string& path,
                                                          const std::vector<std::string>& args,
                                                          const ChildOptions& options) {
  // Standard input, output and error, then the extra outputs; [0] is the
  // reading end of each. Whatever is left of them on a return is closed.
  std::vector<std::array<Fd, 2>> pipes(3 + options.extraOutputs);
  std::vector<std::string> failures;
  for (size_t i = 0; i < pipes.size(); i++) {
    int fds[2];
    if (int err = makePipe(fds); err != 0) {
      static const char* const kNames[3] = {"stdin", "stdout", "stderr"};
      const std::string name = i < 3 ? kNames[i] : "fd " + std::to_string(i);
      failures.push_back(name + " pipe: " + errnoText(err));
      continue;
    }
    pipes[i][0].reset(fds[0]);
    pipes[i][1].reset(fds[1]);
  }
  if (!failures.empty()) return Error(join(failures, "\n"));

  ChildFds child{pipes[0][0].get(), pipes[1][1].get(), pipes[2][1].get(), {}};
  for (size_t i = 3; i < pipes.size(); i++) child.extra.push_back(pipes[i][1].get());
  pid_t pid = -1;
  const int rc = spawn(path, args, child, &pid);
  // The child's ends are the child's alone now.
  pipes[0][0].reset();
  for (size_t i = 1; i < pipes.size(); i++) pipes[i][1].reset();
  if (rc != 0) return Error("start " + path + ": " + errnoText(rc));

  std::unique_ptr<ChildProcess> cp(new ChildProcess());
  cp->state_ = std::make_shared<State>();
  cp->state_->pid = pid;
  cp->pid_ = pid;
  {
    MutexLock l(cp->state_->stdinMu);
    cp->state_->in = std::move(pipes[0][1]);
  }
  cp->out_ = std::move(pipes[1][0]);
  cp->err_ = std::move(pipes[2][0]);
  for (size_t i = 3; i < pipes.size(); i++) cp->extra_.push_back(std::move(pipes[i][0]));
  return cp;
}

ChildProcess::~ChildProcess() {
  bool reaped;
  {
    MutexLock l(state_->mu);
    reaped = state_->reaped;
  }
  if (!reaped) {
    kill();
    wait();
  }
  // Standard input first; the other descriptors close with the members.
  closeStdin();
}

bool ChildProcess::writeStdin(std::string_view bytes) {
  MutexLock l(state_->stdinMu);
  while (!bytes.empty()) {
    if (!state_->in) return false;
    const ssize_t n = ::write(state_->in.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void ChildProcess::closeStdin() {
  MutexLock l(state_->stdinMu);
  state_->in.reset();
}

Fd ChildProcess::releaseStdin() {
  MutexLock l(state_->stdinMu);
  return std::move(state_->in);
}

bool ChildProcess::kill() {
  MutexLock l(state_->mu);
  if (state_->reaped) return false;
  // The pid, and with it the group, stays ours until it is reaped, which
  // happens only under this lock.
  return ::kill(-state_->pid, SIGKILL) == 0;
}

bool ChildProcess::terminate() {
  MutexLock l(state_->mu);
  if (state_->reaped) return false;
  return ::kill(-state_->pid, SIGTERM) == 0;
}

int ChildProcess::wait() {
  {
    MutexLock l(state_->mu);
    if (state_->reaped) return state_->code;
  }
  // Wait for the end without reaping, so that a kill meanwhile still names
  // our child.
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOWAIT) == 0) break;
    if (errno != EINTR) break;
  }
  MutexLock l(state_->mu);
  if (!state_->reaped) {
    state_->code = reap(state_->pid);
    state_->reaped = true;
  }
  return state_->code;
}

}  // namespace util
