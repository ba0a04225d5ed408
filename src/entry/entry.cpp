#include "entry/entry.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/app.h"
#include "app/log.h"
#include "entry/instance.h"
#include "entry/new_app.h"
#include "entry/options.h"
#include "site/api.h"
#include "util/fs.h"
#include "util/platform.h"
#include "util/text.h"
#include "web/server.h"

namespace entry {
namespace {

// The signals that end the encoder in order: an interrupt, a request to end
// (as a system's shutdown or `kill` sends it) and a hang-up of its terminal.
constexpr int kEndSignals[] = {SIGINT, SIGTERM, SIGHUP};

// True when an end signal has arrived and waits to be taken (they are
// blocked in every task, so one stays pending until the entry takes it).
bool interruptPending() {
  sigset_t pending;
  sigemptyset(&pending);
  if (sigpending(&pending) != 0) return false;
  for (int sig : kEndSignals) {
    if (sigismember(&pending, sig) == 1) return true;
  }
  return false;
}

// Shows the page at `address` in the browser through the page opener file
// in `dir`, so that the token stands on no command line; a failure is
// logged and the page is not opened.
void openPage(const std::string& dir, const std::string& address, app::Logger& logger) {
  auto url = writePageOpener(dir + "/" + kPageOpenerFile, address);
  if (!url) {
    logger.log("the page was not opened: " + url.error().text);
    return;
  }
  util::openBrowser(*url);
}

// The orderly end: any run stopped, `running` removed when this process
// wrote it, status 0. Tasks that still run end with the process.
[[noreturn]] void endInOrder(app::App& a, const std::string* runningPath) {
  a.Stop();
  if (runningPath != nullptr) ::unlink(runningPath->c_str());
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace

int runEncoder(int argc, char** argv) {
  util::startDir();  // remember the working directory at start
  util::platform();  // and the platform name, which the environment may give
  ::signal(SIGPIPE, SIG_IGN);
  // The end signals are taken by this task alone, once: block them before
  // any other task exists, so that every task inherits the mask.
  // A start in the background of a script inherits the interrupt ignored
  // (nohup, the hang-up), and some systems drop an ignored signal even while
  // it is blocked: the default action is put back first (it never runs, the
  // signal is blocked).
  sigset_t interrupt;
  sigemptyset(&interrupt);
  for (int sig : kEndSignals) sigaddset(&interrupt, sig);
  pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
  for (int sig : kEndSignals) ::signal(sig, SIG_DFL);

  std::vector<std::string> args(argv + 1, argv + argc);
  ParseOutcome parsed = parseOptions(args);
  if (!parsed.options) {
    std::fputs(parsed.output.c_str(), stderr);
    return parsed.exitStatus;
  }
  const Options opt = *parsed.options;
  const std::string dir = opt.configDir;
  static app::FdWriter console(2);
  static app::quietWriter quietConsole(&console);
  // Until the log is open, lines go to the console alone.
  app::Logger consoleLogger(nullptr, &quietConsole);

  // The folder must be this user's own and writable before anything in it
  // is trusted or written.
  if (auto err = settingsFolder(dir)) {
    consoleLogger.log(err->text);
    return 1;
  }

  // A running instance with this settings folder gets the user instead,
  // when it is truly this user's encoder; otherwise the file is stale.
  const std::string runningPath = dir + "/running";
  std::string notHandedOver;
  if (auto address = readRunning(runningPath)) {
    auto why = untrustedInstance(*address);
    if (!why) {
      const bool open = !opt.noBrowser && !interruptPending();
      consoleLogger.log(util::format("an encoder already runs for this settings folder: %s (%s)",
                                     address->c_str(),
                                     open ? "its page was opened" : "its page was not opened"));
      if (open) openPage(dir, *address, consoleLogger);
      return 0;
    }
    notHandedOver = "the encoder that " + runningPath + " names was not used: " + *why;
  }
  if (interruptPending()) return 0;

  // The log is opened only now, so that a hand-over leaves the running
  // instance's log intact. It holds the page address: owner only, made anew
  // so that nothing planted in its place receives it.
  auto logFd = util::createNewFile(dir + "/encoder.log", 0600);
  if (!logFd) {
    consoleLogger.log("the settings folder cannot be used: " + logFd.error().text);
    return 1;
  }
  // The log stays open as long as the process: any task may still log.
  static app::FdWriter logFile(logFd->release());
  static app::Logger logger(&logFile, &quietConsole);

  auto built = newApp(dir, opt.ffmpeg, &logger);
  if (!built) {
    logger.log(built.error().text);
    return 1;
  }
  std::shared_ptr<app::App> a = *built;
  if (!notHandedOver.empty()) logger.log(notHandedOver);

  // An interrupt during start-up ends the process before it serves.
  if (interruptPending()) endInOrder(*a, nullptr);

  // The configured port, else one that the system chooses.
  std::unique_ptr<web::Server> srv = web::handler(a);
  util::Result<int> port = util::Error("the port is out of range");
  if (opt.port >= 0 && opt.port <= 65535) port = srv->listenLoopback(static_cast<int>(opt.port));
  if (!port) port = srv->listenLoopback(0);
  if (!port) {
    logger.log(port.error().text);
    return 1;
  }

  const std::string pageAddress = util::format("http://127.0.0.1:%d/?k=%s", *port, a->uiToken.c_str());
  if (auto err = util::writeNewFile(runningPath, pageAddress, 0600)) {
    a->logf("a second start will not find this encoder: %s", err->text.c_str());
  }
  a->logf("brenvola-encoder %s: %s", app::kVersion, pageAddress.c_str());
  if (a->ffmpeg.empty()) a->logf("ffmpeg not found: put it next to this program");

  std::thread([a] {
    for (;;) {
      site::heartbeat(*a);
      std::this_thread::sleep_for(std::chrono::seconds(4));
    }
  }).detach();
  std::thread([a] { (void)site::fetchConfig(*a); }).detach();
  web::Server* server = srv.get();
  std::thread([server] { (void)server->listen_after_bind(); }).detach();

  if (!opt.noBrowser && !interruptPending()) openPage(dir, pageAddress, logger);

  int sig = 0;
  sigwait(&interrupt, &sig);
  endInOrder(*a, &runningPath);
}

}  // namespace entry
