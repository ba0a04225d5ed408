#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "app/instance_proof.h"
#include "support/encoder_process.h"
#include "support/fake_site.h"
#include "support/fake_tool.h"
#include "support/other_user.h"
#include "support/ports.h"
#include "support/processes.h"
#include "support/small_mount.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "util/fd.h"
#include "util/fs.h"
#include "util/http_client.h"
#include "util/text.h"
#include "util/url.h"

namespace {

using testing_support::EncoderProcess;
using testing_support::HeldPort;
using testing_support::listeningPorts;
using testing_support::SmallMount;
using testing_support::TempDir;
using testing_support::waitForFile;

int portOf(const std::string& address) {
  const size_t colon = address.rfind(':');
  return std::stoi(address.substr(colon + 1));
}

long status(const std::string& url) {
  util::HttpClient client(std::chrono::seconds(5));
  auto res = client.send({"GET", url, {}, {}}, 1 << 20);
  return res ? res->status : -1;
}

std::vector<std::string> encoderArgs(const std::string& dir, int port) {
  return {"-no-browser", "-config-dir", dir, "-port", std::to_string(port)};
}

// Puts `dir` in front of the PATH while it lives, so that the encoder, started
// meanwhile, finds the tools there first.
class PathFirst {
 public:
  explicit PathFirst(const std::string& dir) : saved_(std::getenv("PATH")) {
    ::setenv("PATH", (dir + ":" + saved_).c_str(), 1);
  }
  ~PathFirst() { ::setenv("PATH", saved_.c_str(), 1); }

 private:
  std::string saved_;
};

// A stand-in for the browser opener (xdg-open) in `dir`: each run appends
// its record to opener.txt in `dir` at once: "arg <address>", one line
// "fd <n> <target>" per descriptor it holds, and "end".
std::string writeOpener(const TempDir& dir) {
  const std::string record = dir.file("opener");
  return dir.write(
      "xdg-open",
      "#!/bin/sh\n"
      "{ echo \"arg $1\"; for f in /proc/$$/fd/*; do echo \"fd ${f##*/} $(readlink \"$f\")\"; done; "
      "echo end; } > '" +
          record +
          ".$$'\n"
          "cat '" +
          record + ".$$' >> '" + record + ".txt'\n",
      0755);
}

// The addresses that the opener of writeOpener was given, once its record of
// `runs` runs is complete.
std::vector<std::string> openedAddresses(const TempDir& dir, size_t runs) {
  std::vector<std::string> args;
  auto record = waitForFile(dir.file("opener.txt"), std::chrono::seconds(15), [&](const std::string& text) {
    args.clear();
    for (const std::string& line : util::split(text, '\n')) {
      if (util::startsWith(line, "arg ")) args.push_back(line.substr(4));
    }
    return args.size() >= runs && util::endsWith(text, "end\n");
  });
  return args;
}

// The page that the browser was sent to by the opener file at `fileUrl`
// (file://PATH, as the encoder hands it over): the address of its refresh,
// once the file is found to be owner-only and to lead there by its script
// too; "" when it is not such a file.
std::string pageBehind(const std::string& fileUrl) {
  constexpr std::string_view kFile = "file://";
  if (!util::startsWith(fileUrl, kFile)) return "";
  const std::string path = fileUrl.substr(kFile.size());
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 07777) != 0600) return "";
  const std::string text = util::readFile(path).value_or("");
  constexpr std::string_view kRefresh = "<meta http-equiv=\"refresh\" content=\"0;url=";
  const size_t at = text.find(kRefresh);
  if (at == std::string::npos) return "";
  const size_t from = at + kRefresh.size();
  const std::string address = text.substr(from, text.find('"', from) - from);
  if (!util::contains(text, "location.replace(\"" + address + "\")")) return "";
  return address;
}

TEST(Entry, ServesAnnouncesAndEndsInOrder) {
  TempDir dir;
  const std::string settings = dir.file("settings");
  HeldPort free(false);
  const int port = free.port();
  EncoderProcess enc(encoderArgs(settings, port));
  ASSERT_TRUE(enc.started());
  auto address = waitForFile(settings + "/running");
  ASSERT_TRUE(address.has_value()) << enc.console();
  EXPECT_TRUE(util::startsWith(*address, "http://127.0.0.1:")) << *address;
  EXPECT_EQ(address->find('\n'), std::string::npos);
  EXPECT_EQ(status(*address), 200);  // once it serves, its start-up lines are written

  const std::string log = util::readFile(settings + "/encoder.log").value_or("");
  EXPECT_NE(log.find("brenvola-encoder 1.7.2: " + *address + "\n"), std::string::npos) << log;
  EXPECT_TRUE(enc.waitForConsole("brenvola-encoder 1.7.2: " + *address));

  for (const char* name : {"running", "encoder.log"}) {
    struct stat st {};
    ASSERT_EQ(::stat((settings + "/" + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  struct stat st {};
  ASSERT_EQ(::stat(settings.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  enc.signal(SIGINT);
  enc.signal(SIGINT);  // a second interrupt changes nothing
  EXPECT_EQ(enc.waitExit(), 0);
  EXPECT_FALSE(util::readFile(settings + "/running").has_value());
}

TEST(Entry, SecondStartHandsOverAndSparesTheLog) {
  TempDir dir;
  const std::string settings = dir.file("settings");
  EncoderProcess first(encoderArgs(settings, HeldPort(false).port()));
  auto address = waitForFile(settings + "/running");
  ASSERT_TRUE(address.has_value()) << first.console();
  ASSERT_EQ(status(*address), 200);  // once it serves, its start-up lines are written
  const std::string logBefore = util::readFile(settings + "/encoder.log").value_or("");
  ASSERT_FALSE(logBefore.empty());

  EncoderProcess second(encoderArgs(settings, HeldPort(false).port()));
  EXPECT_EQ(second.waitExit(), 0) << second.console();
  // One line on the console says what happened.
  const std::string said = second.console();
  EXPECT_TRUE(util::endsWith(said, " an encoder already runs for this settings folder: " + *address +
                                       " (its page was not opened)\n"))
      << said;
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  EXPECT_EQ(util::readFile(settings + "/encoder.log").value_or(""), logBefore);
  EXPECT_EQ(util::readFile(settings + "/running"), address);
  EXPECT_EQ(status(*address), 200);  // the first one keeps serving

  first.signal(SIGINT);
  EXPECT_EQ(first.waitExit(), 0);
}

// A running encoder answers a second start's challenge without the token,
// with the proof that only a holder of the token can give, and nothing else.
TEST(Entry, AnswersTheChallengeWithoutTheToken) {
  TempDir dir;
  const std::string settings = dir.file("settings");
  EncoderProcess enc(encoderArgs(settings, 0));
  auto address = waitForFile(settings + "/running");
  ASSERT_TRUE(address.has_value()) << enc.console();
  const std::string token = address->substr(address->find("?k=") + 3);
  const std::string base =
      "http://127.0.0.1:" + std::to_string(portOf(*address)) + std::string(app::kInstancePath);
  const std::string challenge = "00112233445566778899aabbccddeeff";
  const struct {
    std::string query;
    long status;
    std::string body;
  } cases[] = {
      {"?challenge=" + challenge, 200, app::instanceProof(token, challenge).value_or("?") + "\n"},
      {"?challenge=" + challenge.substr(1), 400, ""},
      {"?challenge=" + token + "0", 400, ""},
      {"", 400, ""},
  };
  util::HttpClient client(std::chrono::seconds(5));
  for (const auto& c : cases) {
    auto res = client.send({"GET", base + c.query, {}, {}}, 4096);
    ASSERT_TRUE(res) << c.query;
    EXPECT_EQ(res->status, c.status) << c.query;
    if (!c.body.empty()) {
      EXPECT_EQ(res->body, c.body) << c.query;
    }
    EXPECT_FALSE(util::contains(res->body, token)) << c.query;
  }
  enc.signal(SIGINT);
  EXPECT_EQ(enc.waitExit(), 0);
}

TEST(Entry, StaleRunningFileIsReplaced) {
  TempDir dir;
  const std::string settings = dir.file("settings");
  ASSERT_FALSE(util::makeDirs(settings, 0700));
  const int closed = HeldPort(false).port();
  dir.write("settings/running", "  http://127.0.0.1:" + std::to_string(closed) + "/?k=0123\n");
  EncoderProcess enc(encoderArgs(settings, HeldPort(false).port()));
  ASSERT_TRUE(enc.started());
  auto address = waitForFile(settings + "/running", std::chrono::seconds(15),
                             [](const std::string& text) { return !util::contains(text, "k=0123"); });
  ASSERT_TRUE(address.has_value()) << enc.console();
  EXPECT_EQ(status(*address), 200);
  enc.signal(SIGINT);
  EXPECT_EQ(enc.waitExit(), 0);
}

// A second encoder with its own settings folder and the same -port: the port
// is taken, so it listens on another one, and each page address reaches its
// own encoder only.
TEST(Entry, TwoEncodersOnOnePortListenApart) {
  TempDir dir;
  const int port = HeldPort(false).port();
  EncoderProcess first(encoderArgs(dir.file("first"), port));
  auto firstAddress = waitForFile(dir.file("first/running"));
  ASSERT_TRUE(firstAddress.has_value()) << first.console();
  ASSERT_EQ(portOf(*firstAddress), port);

  EncoderProcess second(encoderArgs(dir.file("second"), port));
  auto secondAddress = waitForFile(dir.file("second/running"));
  ASSERT_TRUE(secondAddress.has_value()) << second.console();
  EXPECT_NE(portOf(*secondAddress), port);
  EXPECT_EQ(listeningPorts(first.pid()), std::vector<int>{port});
  EXPECT_EQ(listeningPorts(second.pid()), std::vector<int>{portOf(*secondAddress)});
  // Shared connections would send some of these to the other encoder (403).
  for (int i = 0; i < 10; i++) {
    EXPECT_EQ(status(*firstAddress), 200) << i;
    EXPECT_EQ(status(*secondAddress), 200) << i;
  }

  for (EncoderProcess* enc : {&first, &second}) {
    enc->signal(SIGINT);
    EXPECT_EQ(enc->waitExit(), 0);
  }
}

TEST(Entry, PortZeroHoldsOneListener) {
  TempDir dir;
  const std::string settings = dir.file("settings");
  EncoderProcess enc(encoderArgs(settings, 0));
  auto address = waitForFile(settings + "/running");
  ASSERT_TRUE(address.has_value()) << enc.console();
  EXPECT_EQ(status(*address), 200);
  EXPECT_EQ(listeningPorts(enc.pid()), std::vector<int>{portOf(*address)});
  enc.signal(SIGINT);
  EXPECT_EQ(enc.waitExit(), 0);
}

// No port at all: in a network namespace of its own whose only port for the
// system to choose is the one that a first encoder holds, a second encoder
// asking for that port gets neither and says why.
TEST(Entry, NoPortAtAllIsLoggedWithTheSystemsReason) {
  TempDir dir;
  const std::string script =
      "ip link set lo up && echo '40000 40000' > /proc/sys/net/ipv4/ip_local_port_range || exit 77\n"
      "\"$0\" -no-browser -config-dir \"$1/first\" -port 40000 -ffmpeg /nonexistent 2>/dev/null &\n"
      "i=0; while [ ! -s \"$1/first/running\" ] && [ $i -lt 300 ]; do sleep 0.05; i=$((i+1)); done\n"
      "\"$0\" -no-browser -config-dir \"$1/second\" -port 40000 -ffmpeg /nonexistent\n"
      "echo \"exit $?\"\n"
      "kill -INT $!; wait $!\n";
  util::RunOptions opts;
  opts.timeout = std::chrono::seconds(60);
  const auto r = util::runCollect("/usr/bin/unshare",
                                  {"-rn", "/bin/sh", "-c", script, ENCODER_BINARY, dir.path()}, opts);
  if (!r || r->exitCode == 77 || util::contains(r->output, "unshare:")) {
    GTEST_SKIP() << "no network namespace of our own here: " << (r ? r->output : r.error().text);
  }
  EXPECT_TRUE(util::contains(r->output, " listen tcp 127.0.0.1:0: address already in use\n")) << r->output;
  EXPECT_TRUE(util::contains(r->output, "exit 1\n")) << r->output;
  EXPECT_FALSE(util::readFile(dir.file("second/running")).has_value());
}

// The browser opener runs with none of the encoder's descriptors (no socket,
// such as those of the site requests that start-up may have under way; the
// child-process tests show this for certain) and is reaped; a second start
// hands over through it too.
TEST(Entry, BrowserOpenerHoldsNothingOfOursAndIsReaped) {
  TempDir dir;
  writeOpener(dir);
  PathFirst path(dir.path());
  testing_support::FakeSite site;
  for (const char* p : {"/api/encoder/config", "/api/encoder/status"}) {
    site.answer(p, {200, "{}", "application/json", std::chrono::seconds(5)});
  }
  const std::string settings = dir.file("settings");
  ASSERT_FALSE(util::makeDirs(settings, 0700));
  dir.write("settings/config.json", R"({"server":")" + site.url() + R"(","token":"tok"})");
  EncoderProcess enc({"-config-dir", settings, "-port", "0"});
  auto address = waitForFile(settings + "/running");
  ASSERT_TRUE(address.has_value()) << enc.console();
  ASSERT_EQ(openedAddresses(dir, 1).size(), 1u);
  EncoderProcess second({"-config-dir", settings});
  EXPECT_EQ(second.waitExit(), 0) << second.console();
  EXPECT_TRUE(util::contains(second.console(), *address + " (its page was opened)\n")) << second.console();
  const std::string opener = "file://" + settings + "/open.html";
  EXPECT_EQ(openedAddresses(dir, 2), (std::vector<std::string>{opener, opener}));
  EXPECT_EQ(pageBehind(opener), *address);
  const std::string record = util::readFile(dir.file("opener.txt")).value_or("");
  EXPECT_TRUE(util::contains(record, "fd 2 /dev/null")) << record;
  EXPECT_FALSE(util::contains(record, "socket:")) << record;

  // Once it has ended it is no zombie of the encoder's.
  EXPECT_TRUE(
      testing_support::waitUntil([&] { return testing_support::childrenOf(enc.pid(), "xdg-open").empty(); }));
  enc.signal(SIGINT);
  EXPECT_EQ(enc.waitExit(), 0);
}

// An interrupt while FFmpeg is being asked for its protocols: the process
// ends in order without serving and without opening the browser.
TEST(Entry, InterruptDuringStartUpEndsWithoutOpeningTheBrowser) {
  TempDir dir;
  writeOpener(dir);
  PathFirst path(dir.path());
  const std::string asked = dir.file("asked");
  const std::string ffmpeg = media_test::writeTool(
      dir, "ffmpeg",
      "case \"$*\" in *-protocols*) echo x > '" + asked + "'; sleep 2; printf 'Output:\\n  srt\\n' ;; esac");
  const std::string settings = dir.file("settings");
  EncoderProcess enc({"-config-dir", settings, "-port", "0", "-ffmpeg", ffmpeg});
  ASSERT_TRUE(waitForFile(asked).has_value()) << enc.console();
  enc.signal(SIGINT);
  EXPECT_EQ(enc.waitExit(), 0) << enc.console();
  // An opener started just before the end would still be writing.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(util::readFile(dir.file("opener.txt")).has_value());
  EXPECT_FALSE(util::readFile(settings + "/running").has_value());
  EXPECT_FALSE(util::contains(enc.console(), "brenvola-encoder 1.7.2:")) << enc.console();
}

TEST(Entry, UnusablePortFallsBackToAFreeOne) {
  HeldPort taken(true);
  static const struct {
    const char* name;
    std::string port;
  } cases[] = {
      {"taken", std::to_string(taken.port())},
      {"above 65535", "70000"},
      {"below 0", "-1"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string settings = dir.file("settings");
    EncoderProcess enc({"-no-browser", "-config-dir", settings, "-port", c.port});
    auto address = waitForFile(settings + "/running");
    ASSERT_TRUE(address.has_value()) << c.name << enc.console();
    const int port = portOf(*address);
    EXPECT_NE(std::to_string(port), c.port) << c.name;
    EXPECT_GT(port, 0) << c.name;
    EXPECT_EQ(status(*address), 200) << c.name;
    EXPECT_TRUE(enc.waitForConsole(*address)) << c.name;
    enc.signal(SIGINT);
    EXPECT_EQ(enc.waitExit(), 0) << c.name;
  }
}

TEST(Entry, ExitStatuses) {
  TempDir dir;
  dir.write("file", "x");
  static const struct {
    std::vector<std::string> args;
    int want;
    const char* consoleHas;
  } cases[] = {
      {{"-bogus"}, 2, "-bogus"},
      {{"-port", "abc"}, 2, "local port for the encoder page"},
      {{"-h"}, 0, "where settings are kept"},
      {{"-no-browser", "-config-dir", dir.file("file/settings")}, 1, "file/settings"},
  };
  for (const auto& c : cases) {
    EncoderProcess enc(c.args);
    EXPECT_EQ(enc.waitExit(), c.want) << c.args[0];
    EXPECT_NE(enc.console().find(c.consoleHas), std::string::npos) << enc.console();
  }
}

TEST(Entry, ServesWithoutFFmpeg) {
  TempDir dir;
  const std::string settings = dir.file("settings");
  // Nothing on the PATH, and nothing next to the program or in the fixed folders.
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", dir.path().c_str(), 1);
  EncoderProcess enc(encoderArgs(settings, HeldPort(false).port()));
  ::setenv("PATH", path.c_str(), 1);
  auto address = waitForFile(settings + "/running");
  ASSERT_TRUE(address.has_value()) << enc.console();
  EXPECT_EQ(status(*address), 200);
  const std::string log = util::readFile(settings + "/encoder.log").value_or("");
  EXPECT_NE(log.find(*address + "\n"), std::string::npos);
  EXPECT_TRUE(util::endsWith(log, " ffmpeg not found: put it next to this program\n")) << log;
  enc.signal(SIGINT);
  EXPECT_EQ(enc.waitExit(), 0);
}

// An interrupt, a request to end and a hang-up each end the encoder in
// order: status 0 and `running` removed. Only a kill leaves it behind.
TEST(Entry, EndSignalsEndInOrder) {
  const struct {
    const char* name;
    int sig;
    bool inOrder;
  } cases[] = {
      {"interrupt", SIGINT, true},
      {"request to end", SIGTERM, true},
      {"hang-up", SIGHUP, true},
      {"kill", SIGKILL, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string settings = dir.file("settings");
    EncoderProcess enc(encoderArgs(settings, 0));
    auto address = waitForFile(settings + "/running");
    ASSERT_TRUE(address.has_value()) << enc.console();
    EXPECT_EQ(status(*address), 200);
    enc.signal(c.sig);
    const auto exit = enc.waitExit();
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(*exit == 0, c.inOrder) << *exit;
    EXPECT_EQ(util::readFile(settings + "/running").has_value(), !c.inOrder);
  }
}

// A stand-in for the browser opener (xdg-open) in `dir` that stays alive
// until a file "end" appears in `dir`, as a browser would: each run first
// appends "arg <argument>" and "end" to opener.txt in `dir`.
void writeLingeringOpener(const TempDir& dir) {
  dir.write("xdg-open",
            "#!/bin/sh\nprintf 'arg %s\\nend\\n' \"$1\" >> '" + dir.file("opener.txt") + "'\nwhile [ ! -e '" +
                dir.file("end") + "' ]; do sleep 0.05; done\n",
            0755);
}

// The processes whose command line holds `text`, as "PID: command line".
std::vector<std::string> commandLinesWith(const std::string& text) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string line = util::readFile(entry.path().string() + "/cmdline").value_or("");
    std::replace(line.begin(), line.end(), '\0', ' ');
    if (util::contains(line, text)) found.push_back(pid + ": " + line);
  }
  return found;
}

// The page token stands on no command line: the browser is given an
// owner-only file in the settings folder that sends it on to the page, at
// the first start and at a hand-over alike. While each browser stand-in
// still runs, no process's command line holds the token.
TEST(Entry, PageTokenStandsOnNoCommandLine) {
  TempDir dir;
  writeLingeringOpener(dir);
  PathFirst path(dir.path());
  const std::string settings = dir.file("settings");
  EncoderProcess enc({"-config-dir", settings, "-port", "0"});
  auto address = waitForFile(settings + "/running");
  ASSERT_TRUE(address.has_value()) << enc.console();
  const std::string token = address->substr(address->find("?k=") + 3);
  ASSERT_EQ(token.size(), 32u);
  const std::string opener = "file://" + settings + "/open.html";
  EXPECT_EQ(openedAddresses(dir, 1), std::vector<std::string>{opener});
  EXPECT_EQ(pageBehind(opener), *address);
  EXPECT_EQ(commandLinesWith(token), std::vector<std::string>{});

  EncoderProcess second({"-config-dir", settings});
  EXPECT_EQ(second.waitExit(), 0) << second.console();
  EXPECT_EQ(openedAddresses(dir, 2), (std::vector<std::string>{opener, opener}));
  EXPECT_EQ(pageBehind(opener), *address);
  EXPECT_FALSE(testing_support::childrenOf(enc.pid(), "xdg-open").empty());  // the stand-ins still run
  EXPECT_EQ(commandLinesWith(token), std::vector<std::string>{});

  dir.write("end", "");
  EXPECT_TRUE(
      testing_support::waitUntil([&] { return testing_support::childrenOf(enc.pid(), "xdg-open").empty(); }));
  enc.signal(SIGINT);
  EXPECT_EQ(enc.waitExit(), 0);
}

// Another user's listener on 127.0.0.1:`port` that answers every request
// with 200 and keeps what it was sent: a squatter on the port that a stale
// `running` file names.
class Squatter {
 public:
  explicit Squatter(int port) {
    int ready[2], stop[2], data[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(stop, O_CLOEXEC) != 0 || ::pipe2(data, O_CLOEXEC) != 0)
      return;
    ready_ = util::Fd(ready[0]);
    stop_ = util::Fd(stop[1]);
    data_ = util::Fd(data[0]);
    const int readyW = ready[1], stopR = stop[0], stopW = stop[1], dataW = data[1];
    // Only system calls in the child: the test process has threads.
    thread_ = std::thread([=] {
      testing_support::asOtherUser([=] {
        ::close(stopW);
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int one = 1;
        ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        const bool ok =
            s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(s, 8) == 0;
        (void)!::write(readyW, ok ? "1" : "0", 1);
        if (!ok) return false;
        static const char kAnswer[] = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        for (;;) {
          pollfd fds[2] = {{s, POLLIN, 0}, {stopR, POLLIN, 0}};
          if (::poll(fds, 2, -1) < 0) continue;
          if (fds[1].revents != 0) return true;
          const int c = ::accept(s, nullptr, nullptr);
          if (c < 0) continue;
          char buf[4096];
          pollfd in = {c, POLLIN, 0};
          if (::poll(&in, 1, 2000) > 0) {
            const ssize_t n = ::read(c, buf, sizeof buf);
            if (n > 0) (void)!::write(dataW, buf, static_cast<size_t>(n));
          }
          (void)!::write(c, kAnswer, sizeof kAnswer - 1);
          ::close(c);
        }
      });
      // Only now, when the child has its own copies.
      ::close(readyW);
      ::close(stopR);
      ::close(dataW);
    });
    char got = 0;
    listening_ = ::read(ready_.get(), &got, 1) == 1 && got == '1';
  }
  ~Squatter() {
    stop_ = util::Fd();
    if (thread_.joinable()) thread_.join();
  }
  bool listening() const { return listening_; }
  // What it was sent, once it has ended.
  std::string received() {
    stop_ = util::Fd();
    if (thread_.joinable()) thread_.join();
    std::string all;
    char buf[4096];
    for (ssize_t n; (n = ::read(data_.get(), buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(n));
    return all;
  }

 private:
  util::Fd ready_, stop_, data_;
  std::thread thread_;
  bool listening_ = false;
};

// A `running` file of the user's, stale, names a port on which another user
// now listens and answers 200 to everything: the start does not hand over,
// sends the squatter nothing that holds the token, starts anew, says why in
// the log and opens its own page.
TEST(Entry, ASquatterOnTheNamedPortGetsNothing) {
  if (auto why = testing_support::cannotActAsOtherUser()) GTEST_SKIP() << why->c_str();
  TempDir dir;
  writeOpener(dir);
  PathFirst path(dir.path());
  const int port = HeldPort(false).port();
  Squatter squatter(port);
  ASSERT_TRUE(squatter.listening());
  const std::string settings = dir.file("settings");
  ASSERT_FALSE(util::makeDirs(settings, 0700));
  const std::string token = "0123456789abcdef0123456789abcdef";
  const std::string stale = "http://127.0.0.1:" + std::to_string(port) + "/?k=" + token;
  dir.write("settings/running", stale, 0600);

  EncoderProcess enc({"-config-dir", settings, "-port", "0"});
  auto address = waitForFile(settings + "/running", std::chrono::seconds(15),
                             [&](const std::string& text) { return text != stale; });
  ASSERT_TRUE(address.has_value()) << enc.console();
  const auto opened = openedAddresses(dir, 1);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(pageBehind(opened[0]), *address);
  EXPECT_TRUE(enc.waitForConsole(" the encoder that " + settings +
                                 "/running names was not used: the listener on port " + std::to_string(port) +
                                 " belongs to another user (uid 65534)\n"))
      << enc.console();
  const std::string log = util::readFile(settings + "/encoder.log").value_or("");
  EXPECT_TRUE(util::contains(log, "names was not used: ")) << log;
  EXPECT_FALSE(util::contains(squatter.received(), token));
  enc.signal(SIGINT);
  EXPECT_EQ(enc.waitExit(), 0);
}

// A plain "POST" of an action with the page token; status and body.
std::pair<long, std::string> action(const std::string& address, const std::string& path,
                                    const util::FormFields& form) {
  const std::string base = address.substr(0, address.find('/', std::string("http://").size()));
  const std::string token = address.substr(address.find("?k=") + 3);
  util::HttpClient client(std::chrono::seconds(30));
  auto res = client.send({"POST",
                          base + path,
                          {{"X-Token", token}, {"Content-Type", "application/x-www-form-urlencoded"}},
                          util::formEncode(form)},
                         1 << 20);
  if (!res) return {-1, res.error().text};
  return {res->status, res->body};
}

// A `running` file that this encoder did not write is never trusted, even
// when the address in it answers: the start goes on, replaces the file, and
// opens its own page only. The first row is the trusted form, for contrast.
TEST(Entry, PlantedRunningFilesAreStale) {
  testing_support::FakeSite decoy;  // answers 200 to anything at "/"
  decoy.answer("/", {200, "<html>not the encoder</html>", "text/html"});
  const std::string token(32, 'a');
  const std::string form = "http://127.0.0.1:" + std::to_string(decoy.port()) + "/?k=" + token;
  const struct {
    const char* what;
    std::string content;
    int mode;
    bool link;
    bool other;
  } cases[] = {
      {"this user's own, owner-only, of the page's form, naming no encoder", form, 0600, false, false},
      {"a link to a file of the page's form", form, 0600, true, false},
      {"another user's file of the page's form", form, 0600, false, true},
      {"a file that others may read and write", form, 0666, false, false},
      {"another host name", "http://localhost:" + std::to_string(decoy.port()) + "/?k=" + token, 0600, false,
       false},
      {"another path", "http://127.0.0.1:" + std::to_string(decoy.port()) + "/x/?k=" + token, 0600, false,
       false},
      {"more after the token", form + "&next=1", 0600, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.other && testing_support::skipWithoutOtherUser(c.what)) continue;
    TempDir dir;
    writeOpener(dir);
    PathFirst path(dir.path());
    const std::string settings = dir.file("settings");
    ASSERT_FALSE(util::makeDirs(settings, 0700));
    const std::string running = settings + "/running";
    if (c.link) {
      ASSERT_EQ(::symlink(dir.write("elsewhere", c.content, c.mode).c_str(), running.c_str()), 0);
    } else {
      dir.write("settings/running", c.content, c.mode);
      if (c.other) {
        ASSERT_EQ(::chown(running.c_str(), testing_support::kOtherUid, testing_support::kOtherGid), 0);
      }
    }
    const size_t asked = decoy.requests("/").size();

    EncoderProcess enc({"-config-dir", settings, "-port", "0"});
    auto address = waitForFile(running, std::chrono::seconds(15),
                               [&](const std::string& text) { return text != c.content; });
    ASSERT_TRUE(address.has_value()) << enc.console();
    EXPECT_EQ(status(*address), 200);
    const auto opened = openedAddresses(dir, 1);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(pageBehind(opened[0]), *address);
    EXPECT_EQ(decoy.requests("/").size(), asked) << "the planted address was asked";
    for (const auto& r : decoy.requests(std::string(app::kInstancePath))) {
      EXPECT_FALSE(util::contains(r.query, token)) << r.query;
    }
    struct stat st {};
    ASSERT_EQ(::lstat(running.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    enc.signal(SIGINT);
    EXPECT_EQ(enc.waitExit(), 0);
  }
}

// The log holds the page token: whatever stands at encoder.log (a link to a
// file of the user's, another user's file that anyone may read) is replaced,
// never written through.
TEST(Entry, PlantedLogIsReplaced) {
  const struct {
    const char* what;
    bool other;
  } cases[] = {{"a link to a file of the user's", false}, {"another user's file that anyone may read", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.other && testing_support::skipWithoutOtherUser(c.what)) continue;
    TempDir dir;
    const std::string settings = dir.file("settings");
    ASSERT_FALSE(util::makeDirs(settings, 0700));
    const std::string victim = dir.write("victim", "the user's own file\n", 0600);
    const std::string log = settings + "/encoder.log";
    if (c.other) {
      dir.write("settings/encoder.log", "", 0644);
      ASSERT_EQ(::chown(log.c_str(), testing_support::kOtherUid, testing_support::kOtherGid), 0);
    } else {
      ASSERT_EQ(::symlink(victim.c_str(), log.c_str()), 0);
    }
    EncoderProcess enc(encoderArgs(settings, 0));
    auto address = waitForFile(settings + "/running");
    ASSERT_TRUE(address.has_value()) << enc.console();
    EXPECT_EQ(util::readFile(victim), "the user's own file\n");
    struct stat st {};
    ASSERT_EQ(::lstat(log.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The page address is logged just after the running file is written.
    EXPECT_TRUE(waitForFile(log, std::chrono::seconds(10),
                            [&](const std::string& text) { return util::contains(text, *address); })
                    .has_value())
        << util::readFile(log).value_or("");
    enc.signal(SIGINT);
    EXPECT_EQ(enc.waitExit(), 0);
  }
}

// A settings folder that the encoder cannot keep its own, or cannot write,
// ends the start with the reason (status 1); one of the user's own that
// others could write is made owner-only and used.
TEST(Entry, SettingsFolderThatCannotBeUsedEndsTheStart) {
  {
    TempDir dir;
    const std::string settings = dir.file("settings");
    ASSERT_EQ(::mkdir(settings.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(settings.c_str(), 0777), 0);
    EncoderProcess enc(encoderArgs(settings, 0));
    ASSERT_TRUE(waitForFile(settings + "/running").has_value()) << enc.console();
    struct stat st {};
    ASSERT_EQ(::stat(settings.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    enc.signal(SIGINT);
    EXPECT_EQ(enc.waitExit(), 0);
  }
  if (auto why = testing_support::cannotActAsOtherUser()) {
    std::printf("skipped another user's folder: %s\n", why->c_str());
  } else {
    TempDir dir;
    const std::string settings = dir.file("settings");
    ASSERT_EQ(::mkdir(settings.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(settings.c_str(), 0777), 0);
    ASSERT_EQ(::chown(settings.c_str(), testing_support::kOtherUid, testing_support::kOtherGid), 0);
    EncoderProcess enc(encoderArgs(settings, 0));
    EXPECT_EQ(enc.waitExit(), 1);
    EXPECT_TRUE(
        util::contains(enc.console(), " the settings folder cannot be used: " + settings +
                                          ": other users can change this folder, and it is not yours. "
                                          "Choose another with -config-dir\n"))
        << enc.console();
    EXPECT_FALSE(util::readFile(settings + "/running").has_value());
  }
  TempDir dir;
  const std::string settings = dir.file("settings");
  SmallMount readOnly(settings, "ro,size=64k,mode=0700");
  if (!readOnly.ok()) GTEST_SKIP() << "read-only folder: " << readOnly.why();
  EncoderProcess enc(encoderArgs(settings, 0));
  EXPECT_EQ(enc.waitExit(), 1);
  EXPECT_TRUE(util::contains(enc.console(),
                             " the settings folder cannot be used: " + settings + ": read-only file system"))
      << enc.console();
}

// A save that fails while the encoder runs (a full disk, the folder removed)
// is an error to the action that caused it, with the reason; a pairing that
// could not be stored does not count.
TEST(Entry, FailedSavesAreErrorsOfTheirActions) {
  testing_support::FakeSite site;
  site.answer("/api/encoder/pair", {200, R"({"token":"tok-1","name":"Studio"})"});
  site.answer("/api/encoder/config", {200, R"({"usable":false})"});
  site.answer("/api/encoder/status", {200, R"({"live":false})"});
  const struct {
    const char* what;
    const char* reason;
    // Makes the folder fail its saves; false when this machine cannot.
    std::function<bool(const std::string& settings)> spoil;
  } cases[] = {
      {"the folder removed", "no such file or directory",
       [](const std::string& settings) { return std::system(("rm -rf '" + settings + "'").c_str()) == 0; }},
      {"a full disk", "no space left on device",
       [](const std::string& settings) {
         // Fill the small file system up to its last byte.
         const int fd = ::open((settings + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
         if (fd < 0) return false;
         const std::string block(4096, 'x');
         while (::write(fd, block.data(), block.size()) > 0) {
         }
         while (::write(fd, block.data(), 1) > 0) {
         }
         ::close(fd);
         return errno == ENOSPC;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string settings = dir.file("settings");
    std::optional<SmallMount> small;
    if (std::string(c.reason) == "no space left on device") {
      small.emplace(settings, "size=256k,mode=0700");
      if (!small->ok()) {
        std::printf("skipped \"%s\": %s\n", c.what, small->why().c_str());
        continue;
      }
    }
    EncoderProcess enc(encoderArgs(settings, 0));
    auto address = waitForFile(settings + "/running");
    ASSERT_TRUE(address.has_value()) << enc.console();
    ASSERT_TRUE(c.spoil(settings));

    auto [paired, pairBody] = action(*address, "/api/pair", {{"server", site.url()}, {"code", "123456"}});
    EXPECT_EQ(paired, 400);
    EXPECT_TRUE(util::contains(pairBody, "The pairing could not be saved, so this encoder is not paired"))
        << pairBody;
    EXPECT_TRUE(util::contains(pairBody, c.reason)) << pairBody;
    auto [started, startBody] =
        action(*address, "/api/start", {{"mode", "preview"}, {"cam", "test"}, {"mic", ""}});
    EXPECT_EQ(started, 400);
    EXPECT_TRUE(util::contains(startBody, "Your choices could not be saved, so nothing was started"))
        << startBody;
    auto [polled, state] = action(*address, "/api/stop", {});
    EXPECT_EQ(polled, 200);
    EXPECT_TRUE(util::contains(state, "\"paired\":false")) << state;
    EXPECT_TRUE(util::contains(state, "\"mode\":\"idle\"")) << state;
    enc.signal(SIGINT);
    EXPECT_EQ(enc.waitExit(), 0);
  }
}

}  // namespace
