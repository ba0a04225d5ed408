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
#include "entry/new_app.h"
#include "entry/options.h"
#include "site/api.h"
#include "util/fs.h"
#include "util/http_client.h"
#include "util/platform.h"
#include "util/text.h"
#include "web/server.h"

namespace entry {
namespace {

// True for a page address as this encoder makes it:
// "http://127.0.0.1:PORT/?k=" and 32 lower-case hexadecimal characters.
bool pageAddressForm(std::string_view address) {
  constexpr std::string_view kStart = "http://127.0.0.1:";
  constexpr std::string_view kToken = "/?k=";
  if (!util::startsWith(address, kStart)) return false;
  address.remove_prefix(kStart.size());
  const size_t digits = address.find_first_not_of("0123456789");
  if (digits == 0 || digits > 5 || digits == std::string_view::npos || address[0] == '0') return false;
  if (std::stoi(std::string(address.substr(0, digits))) > 65535) return false;
  address.remove_prefix(digits);
  if (!util::startsWith(address, kToken)) return false;
  address.remove_prefix(kToken.size());
  return address.size() == 32 && address.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The address of a running instance, trimmed; nullopt when `running` cannot
// be read or cannot be ours: it must be a regular file of this user's that
// nobody else may read or write, naming a page address of this encoder's
// form (a planted file would otherwise choose what the browser opens).
std::optional<std::string> readRunning(const std::string& path) {
  auto text = util::readOwnFile(path, 0600, 4096);
  if (!text) return std::nullopt;
  std::string address(util::trimSpace(*text));
  if (!pageAddressForm(address)) return std::nullopt;
  return address;
}

// True when an instance answers its page address with status 200.
bool instanceAnswers(const std::string& address) {
  util::HttpClient client(std::chrono::seconds(2));
  auto res = client.send({"GET", address + "&ping=1", {}, {}}, 0);
  return res && res->status == 200;
}

// True when an interrupt has arrived and waits to be taken (it is blocked
// in every task, so it stays pending until the entry takes it).
bool interruptPending() {
  sigset_t pending;
  sigemptyset(&pending);
  return sigpending(&pending) == 0 && sigismember(&pending, SIGINT) == 1;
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
  // The interrupt is taken by this task alone, once: block it before any
  // other task exists, so that every task inherits the mask.
  // A start in the background of a script inherits the interrupt ignored,
  // and some systems drop an ignored signal even while it is blocked: the
  // default action is put back first (it never runs, the signal is blocked).
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
  ::signal(SIGINT, SIG_DFL);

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

  // A running instance with this settings folder gets the user instead.
  const std::string runningPath = dir + "/running";
  if (auto address = readRunning(runningPath); address && instanceAnswers(*address)) {
    const bool open = !opt.noBrowser && !interruptPending();
    consoleLogger.log(util::format("an encoder already runs for this settings folder: %s (%s)",
                                   address->c_str(),
                                   open ? "its page was opened" : "its page was not opened"));
    if (open) util::openBrowser(*address);
    return 0;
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
  std::thread([server] { server->serve(); }).detach();

  if (!opt.noBrowser && !interruptPending()) util::openBrowser(pageAddress);

  int sig = 0;
  sigwait(&interrupt, &sig);
  endInOrder(*a, &runningPath);
}

}  // namespace entry
