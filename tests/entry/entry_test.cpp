#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/encoder_process.h"
#include "support/ports.h"
#include "support/temp_dir.h"
#include "util/fs.h"
#include "util/http_client.h"
#include "util/text.h"

namespace {

using testing_support::EncoderProcess;
using testing_support::HeldPort;
using testing_support::TempDir;
using testing_support::waitForFile;

int portOf(const std::string& address) {
  const size_t colon = address.rfind(':');
  return std::stoi(address.substr(colon + 1));
}

long status(const std::string& url) {
  util::HttpClient client(std::chrono::seconds(5));
  auto [res, err] = client.send({"GET", url, {}, {}}, 1 << 20);
  return err ? -1 : res.status;
}

std::vector<std::string> encoderArgs(const std::string& dir, int port) {
  return {"-no-browser", "-config-dir", dir, "-port", std::to_string(port)};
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
  EXPECT_EQ(second.console(), "");
  EXPECT_EQ(util::readFile(settings + "/encoder.log").value_or(""), logBefore);
  EXPECT_EQ(util::readFile(settings + "/running"), address);
  EXPECT_EQ(status(*address), 200);  // the first one keeps serving

  first.signal(SIGINT);
  EXPECT_EQ(first.waitExit(), 0);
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

TEST(Entry, KilledProcessLeavesRunningBehind) {
  TempDir dir;
  const std::string settings = dir.file("settings");
  EncoderProcess enc(encoderArgs(settings, HeldPort(false).port()));
  ASSERT_TRUE(waitForFile(settings + "/running").has_value());
  enc.signal(SIGTERM);
  EXPECT_NE(enc.waitExit(), 0);
  EXPECT_TRUE(util::readFile(settings + "/running").has_value());
}

}  // namespace
