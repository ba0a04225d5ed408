/*
 * Runs nginx as a child process that receives RTMP streams, and keeps account of what it records.
 * start() launches nginx and then a poller thread. While streams come in, nginx's hooks lead to
 * publish(), which admits a key and adds an entry to active_, and to done(), which removes it; in
 * between the poller reports the growth of the file to the site's meter. The hook calls, the
 * poller and stop() share active_ under mu_. stop() ends nginx, joins the poller, and closes
 * whatever done() has not.
 */
#include "rtmp_ingest.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "say.h"
#include "util/fs.h"
#include "util/text.h"

namespace devsite {

namespace {

using namespace std::chrono_literals;

constexpr auto kStartLimit = 5s;
constexpr auto kStopLimit = 5s;
// Well below Meter::kLiveGap (3 s); with a poll slower than that a steady stream would drop out of
// live between two measurements.
constexpr auto kPollEvery = 500ms;

// A bound TCP socket on host:port, or -1.
int bindTcp(const std::string& host, int port, int* boundPort) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(found, freeaddrinfo);
  const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  // Lets a port that nginx has just given up be bound again while old connections on it are still
  // winding down, so a restart can keep it.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0) {
    ::close(fd);
    return -1;
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  // Asks for the real port, which is needed when port 0 let the system choose.
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  *boundPort = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                 : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  return fd;
}

// The port itself when it can be bound now, else one the system picks.
int choosePort(const std::string& host, int port) {
  // The probing socket is closed before the port is returned, because nginx has to bind the port
  // itself.
  int bound = 0;
  int fd = bindTcp(host, port, &bound);
  // With port 0 the system has already had its choice, so a second try would gain nothing.
  if (fd < 0 && port != 0) fd = bindTcp(host, 0, &bound);
  if (fd < 0) return -1;
  ::close(fd);
  return bound;
}

// A connection that succeeds shows that nginx listens. It is closed without a byte sent.
bool accepting(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(found, freeaddrinfo);
  const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = ::connect(fd, found->ai_addr, found->ai_addrlen) == 0;
  ::close(fd);
  return ok;
}

// A text put into nginx's configuration as one quoted value. Characters that
// could end the value or start a variable are not allowed.
util::Result<std::string> confValue(const std::string& text) {
  // A folder name holding a double quote, for instance, is refused, since the quote would end the
  // value and the rest would be read as configuration.
  for (char c : text) {
    if (c == '"' || c == '\\' || c == '$' || c == '\n' || c == '\r' || c == '\0') {
      return util::Error(
          util::format("rtmp: %s cannot be used in the nginx configuration", util::goQuote(text).c_str()));
    }
  }
  return "\"" + text + "\"";
}

std::string tail(const std::string& text, size_t n) {
  return text.size() <= n ? text : text.substr(text.size() - n);
}

}  // namespace

RtmpIngest::RtmpIngest(Site& site, std::string nginx, std::string module, std::string recordingsDir)
    : site_(site), nginx_(std::move(nginx)), module_(std::move(module)), dir_(std::move(recordingsDir)) {}

RtmpIngest::~RtmpIngest() {
  // nginx must have ended before its folder is removed, and the poller must be joined before its
  // std::thread is destroyed.
  stop();
  if (!work_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(work_, ec);
  }
}

util::Status RtmpIngest::start(const std::string& host, int port, const std::string& hookBase) {
  // Success without a look at the arguments: a new host or port takes effect only after stop().
  if (running()) return std::nullopt;
  if (auto err = launch(host, port, hookBase)) return err;
  // Cleared before the thread starts; left over from an earlier stop(), it would end poll() at
  // once and make publish() refuse every key.
  stopping_ = false;
  poller_ = std::thread([this] { poll(); });
  return std::nullopt;
}

util::Status RtmpIngest::launch(const std::string& host, int port, const std::string& hookBase) {
  // Made at the first launch and used again by later ones, until the destructor removes it.
  if (work_.empty()) {
    char tmpl[] = "/tmp/devsite-nginx-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return util::Error(std::string("rtmp: ") + std::strerror(errno));
    work_ = tmpl;
  }
  const int chosen = choosePort(host, port);
  if (chosen <= 0) return util::Error(util::format("rtmp: no port to listen on at %s", host.c_str()));

  auto module = confValue(module_);
  auto record = confValue(dir_);
  auto pidFile = confValue(work_ + "/nginx.pid");
  auto publishHook = confValue(hookBase + "/publish");
  auto doneHook = confValue(hookBase + "/done");
  auto listen = confValue(
      util::format(host.find(':') != std::string::npos ? "[%s]:%d" : "%s:%d", host.c_str(), chosen));
  // Checked together before anything is written or forked, so a bad value ends the launch with
  // nothing to undo.
  for (const auto* v : {&module, &record, &pidFile, &publishHook, &doneHook, &listen}) {
    if (!v->ok()) return v->error();
  }
  // With daemon and master process off, nginx stays one process and is our direct child, so pid_
  // is the process to signal and to wait for. record_unique off keeps the file name equal to the
  // one publish() answers with, and the application name "live" matches the path in the RTMP
  // address the site hands out.
  const std::string conf = util::format(
      "load_module %s;\n"
      "daemon off;\n"
      "master_process off;\n"
      "pid %s;\n"
      "events { worker_connections 256; }\n"
      "rtmp {\n"
      "  server {\n"
      "    listen %s;\n"
      "    application live {\n"
      "      live on;\n"
      "      record all;\n"
      "      record_path %s;\n"
      "      record_unique off;\n"
      "      on_publish %s;\n"
      "      on_publish_done %s;\n"
      "    }\n"
      "  }\n"
      "}\n",
      module->c_str(), pidFile->c_str(), listen->c_str(), record->c_str(), publishHook->c_str(),
      doneHook->c_str());
  const std::string confPath = work_ + "/nginx.conf";
  const std::string logPath = work_ + "/error.log";
  if (!util::writeFile(confPath, conf, 0600)) return util::Error("rtmp: cannot write " + confPath);
  // Emptied, so that a failure quotes this launch and not an earlier one.
  util::writeFile(logPath, "", 0600);

  std::vector<std::string> args = {nginx_, "-p", work_ + "/", "-c", confPath, "-e", logPath};
  // Built before the fork, as allocating is not allowed after it. The pointers lead into args,
  // which must stay unchanged until execv().
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return util::Error(std::string("rtmp: ") + std::strerror(errno));
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
#if defined(__linux__)
    // Ends with the thread that started it, should devsite die without
    // stopping it.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
#endif
    // The child inherits the blocked SIGINT and SIGTERM, and exec keeps the mask; the SIGTERM from
    // kill() could then stay pending.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    // Sockets and files devsite has open would otherwise stay open in nginx. 0 to 2 are kept.
    for (int fd = 3; fd < 1024; fd++) ::close(fd);
    execv(argv[0], argv.data());
    // Reached when exec failed. _exit() leaves the parent's buffers and exit handlers alone, and
    // the loop below sees the child as ended.
    _exit(127);
  }
  pid_ = pid;
  port_ = chosen;

  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // Looking for an early end in each round reports a bad module or configuration at once, with
    // the log, instead of after the time limit.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // waitpid() has already collected the child, so its id must not be signalled any more.
      pid_ = -1;
      const std::string log = util::readFile(logPath).value_or("");
      return util::Error(
          util::format("rtmp: nginx ended at start (%s): %s", nginx_.c_str(), tail(log, 600).c_str()));
    }
    if (accepting(host, chosen)) return std::nullopt;
    std::this_thread::sleep_for(50ms);
  }
  kill();
  return util::Error("rtmp: nginx did not listen within 5 s");
}

// Asks with SIGTERM, then forces with SIGKILL after kStopLimit. Either way waitpid() collects the
// child, so no zombie is left, and pid_ = -1 makes running() false.
void RtmpIngest::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + kStopLimit;
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  pid_ = -1;
}

void RtmpIngest::stop() {
  if (!running()) return;
  // Set before nginx is ended, so publish() refuses newcomers in the meantime and the poller
  // leaves its loop.
  stopping_ = true;
  kill();
  // Joined before mu_ is taken: poll() locks mu_ too, and joining with it held could wait forever.
  if (poller_.joinable()) poller_.join();
  util::MutexLock l(mu_);
  for (auto& a : active_) {
    // nginx has ended, so this last look counts what it wrote since the final poll.
    measureLocked(a);
    site_.closeRecording(a.path);
    say("rtmp: %s closed by the ingest", a.stream.c_str());
  }
  active_.clear();
}

std::string RtmpIngest::publish(const std::string& key, const std::string& client) {
  auto admission = site_.admitRtmpKey(key);
  if (!admission || stopping_) {
    say("rtmp: refused a publish with an unknown key");
    return "";
  }
  const std::string path = site_.newRecording(dir_, admission->stream, "rtmp", "flv");
  // stem() drops the folder and the extension: ".../cam-1.flv" gives "cam-1". nginx takes the
  // folder from record_path.
  std::string name = std::filesystem::path(path).stem().string();
  say("rtmp: receiving %s into %s", admission->stream.c_str(), path.c_str());
  util::MutexLock l(mu_);
  active_.push_back(Active{client, admission->stream, path, 0});
  return name;
}

// An unknown client is ignored, for example when stop() has already cleared the list.
void RtmpIngest::done(const std::string& client) {
  util::MutexLock l(mu_);
  for (auto it = active_.begin(); it != active_.end(); ++it) {
    if (it->client != client) continue;
    // Measured once more before closing, so the bytes since the last poll count and the size
    // printed below is current.
    measureLocked(*it);
    site_.closeRecording(it->path);
    say("rtmp: %s ended after %lld bytes", it->stream.c_str(), static_cast<long long>(it->size));
    active_.erase(it);
    return;
  }
}

void RtmpIngest::measureLocked(Active& a) {
  // Adds the growth alone: with 1000 bytes counted and 1500 in the file, 500 go to the meter. A
  // file that does not exist yet or has not grown adds nothing.
  struct stat st {};
  if (::stat(a.path.c_str(), &st) != 0 || st.st_size <= a.size) return;
  site_.meter().add(a.stream, static_cast<std::uint64_t>(st.st_size - a.size));
  a.size = st.st_size;
}

void RtmpIngest::poll() {
  while (!stopping_) {
    {
      // Held for the measuring and not for the sleep, so publish() and done() need not wait for a
      // whole interval.
      util::MutexLock l(mu_);
      for (auto& a : active_) measureLocked(a);
    }
    std::this_thread::sleep_for(kPollEvery);
  }
}

}  // namespace devsite
