#include "util/platform.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "support/encoder_process.h"
#include "support/processes.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "util/fs.h"
#include "util/text.h"

namespace {

using testing_support::TempDir;

// The opener is started with none of our descriptors (here a socket opened
// without close-on-exec, as an accepted page connection is), gets the address
// as its one argument, and is reaped once it has ended.
TEST(OpenBrowser, OpenerHoldsNothingOfOursAndIsReaped) {
  TempDir dir;
  const std::string record = dir.file("opener.txt");
  dir.write("xdg-open",
            "#!/bin/sh\n"
            "{ echo \"args $#: $1\"; for f in /proc/$$/fd/*; do echo \"fd ${f##*/} $(readlink \"$f\")\"; "
            "done; } > '" +
                record +
                ".tmp'\n"
                "mv '" +
                record + ".tmp' '" + record + "'\n",
            0755);
  const int leaky = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(leaky, 3);
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", (dir.path() + ":" + path).c_str(), 1);
  util::openBrowser("http://127.0.0.1:17817/?k=abc");
  ::setenv("PATH", path.c_str(), 1);

  auto text = testing_support::waitForFile(record);
  ::close(leaky);
  ASSERT_TRUE(text.has_value());
  EXPECT_TRUE(util::startsWith(*text, "args 1: http://127.0.0.1:17817/?k=abc\n")) << *text;
  EXPECT_FALSE(util::contains(*text, "socket:")) << *text;

  EXPECT_TRUE(
      testing_support::waitUntil([] { return testing_support::childrenOf(::getpid(), "xdg-open").empty(); }));
}

TEST(OpenBrowser, MissingOpenerIsIgnored) {
  TempDir dir;
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", dir.path().c_str(), 1);
  util::openBrowser("http://127.0.0.1:17817/?k=abc");
  ::setenv("PATH", path.c_str(), 1);
}

}  // namespace

namespace util {
namespace {

// The platforms' names; only Darwin's and Linux's are read back, and only
// as written.
TEST(PlatformText, Table) {
  static const struct {
    Platform platform;
    const char* text;
    bool chosen;  // parsePlatform gives it back
  } cases[] = {{Platform::Darwin, "darwin", true},
               {Platform::Linux, "linux", true},
               {Platform::Windows, "windows", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(toText(c.platform), c.text);
    EXPECT_EQ(parsePlatform(c.text), c.chosen ? std::optional(c.platform) : std::nullopt) << c.text;
  }
  for (const char* other : {"", "Darwin", "LINUX", "macos", "linux "}) {
    EXPECT_EQ(parsePlatform(other), std::nullopt) << other;
  }
}

}  // namespace
}  // namespace util
