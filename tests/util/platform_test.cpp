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
#include "support/scoped_env.h"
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

using testing_support::ScopedEnv;
using testing_support::TempDir;

// What xdg-user-dirs-update writes, in its own words.
const std::string kWritten =
    "# This file is written by xdg-user-dirs-update\n"
    "# If you want to change or add directories, just edit the line you're\n"
    "# interested in. All local changes will be retained on the next run.\n"
    "# Format is XDG_xxx_DIR=\"$HOME/yyy\", where yyy is a shell-escaped\n"
    "# homedir-relative path, or XDG_xxx_DIR=\"/yyy\", where /yyy is an\n"
    "# absolute path. No other format is supported.\n"
    "# \n"
    "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
    "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
    "XDG_MUSIC_DIR=\"$HOME/Music\"\n"
    "XDG_PICTURES_DIR=\"$HOME/Pictures\"\n"
    "XDG_VIDEOS_DIR=\"$HOME/Vid\xc3\xa9os\"\n";

TEST(ParseUserDirs, Table) {
  struct Case {
    const char* what;
    std::string text;
    const char* home;
    std::optional<std::string> want;
  } cases[] = {
      {"as written by the tool, a localised name", kWritten, "/home/ana", "/home/ana/Vid\xc3\xa9os"},
      {"an absolute path", "XDG_VIDEOS_DIR=\"/srv/media/videos\"\n", "/home/ana", "/srv/media/videos"},
      {"shell escapes inside double quotes", "XDG_VIDEOS_DIR=\"$HOME/My \\\"Clips\\\" \\$5 \\\\ x\"",
       "/home/ana", "/home/ana/My \"Clips\" $5 \\ x"},
      {"${HOME}", "XDG_VIDEOS_DIR=\"${HOME}/Filme\"\n", "/home/ana", "/home/ana/Filme"},
      {"the home folder itself", "XDG_VIDEOS_DIR=\"$HOME/\"\n", "/home/ana", "/home/ana/"},
      {"without quotes, blanks and a comment around", "  XDG_VIDEOS_DIR=$HOME/Videos   # mine\r\n",
       "/home/ana", "/home/ana/Videos"},
      {"single quotes are literal", "XDG_VIDEOS_DIR='/data/$HOME'\n", "/home/ana", "/data/$HOME"},
      {"the last assignment wins", "XDG_VIDEOS_DIR=\"/a\"\nXDG_VIDEOS_DIR=\"$HOME/b\"\n", "/h", "/h/b"},
      {"an unusable last assignment", "XDG_VIDEOS_DIR=\"/a\"\nXDG_VIDEOS_DIR=\"Videos\"\n", "/h",
       std::nullopt},
      {"another variable", "XDG_VIDEOS_DIR=\"$HOMEDIR/v\"\n", "/h", std::nullopt},
      {"a variable further on", "XDG_VIDEOS_DIR=\"$HOME/$USER\"\n", "/h", std::nullopt},
      {"an open quote", "XDG_VIDEOS_DIR=\"$HOME/Videos\n", "/h", std::nullopt},
      {"something after the value", "XDG_VIDEOS_DIR=\"$HOME/a\"b\n", "/h", std::nullopt},
      {"another key that begins alike", "XDG_VIDEOS_DIR_OLD=\"/old\"\n#XDG_VIDEOS_DIR=\"/c\"\n", "/h",
       std::nullopt},
      {"not assigned", "XDG_MUSIC_DIR=\"$HOME/Music\"\n", "/h", std::nullopt},
      {"$HOME without a home folder", "XDG_VIDEOS_DIR=\"$HOME/Videos\"\n", "", std::nullopt},
      {"an absolute path without a home folder", "XDG_VIDEOS_DIR=\"/v\"\n", "", "/v"},
      {"empty", "", "/h", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseUserDirs(c.text, "XDG_VIDEOS_DIR", c.home), c.want) << c.what;
  }
}

TEST(VideosDir, ByPlatformAndUserDirs) {
  TempDir tmp;
  const std::string home = tmp.file("home");
  ASSERT_FALSE(makeDirs(home + "/.config", 0700));
  ScopedEnv homeVar("HOME", home);
  ScopedEnv configVar("XDG_CONFIG_HOME", std::nullopt);

  EXPECT_EQ(videosDir("darwin"), home + "/Movies");
  EXPECT_EQ(videosDir("linux"), home + "/Videos");  // no user-dirs.dirs
  tmp.write("home/.config/user-dirs.dirs", "XDG_VIDEOS_DIR=\"$HOME/Filme\"\n");
  EXPECT_EQ(videosDir("linux"), home + "/Filme");
  EXPECT_EQ(videosDir("darwin"), home + "/Movies");  // macOS has no such file

  // The file is looked for in $XDG_CONFIG_HOME when that names a folder.
  tmp.write("elsewhere/user-dirs.dirs", "XDG_VIDEOS_DIR=\"/srv/clips\"\n");
  {
    ScopedEnv elsewhere("XDG_CONFIG_HOME", tmp.file("elsewhere"));
    EXPECT_EQ(videosDir("linux"), "/srv/clips");
  }
  tmp.write("home/.config/user-dirs.dirs", "XDG_VIDEOS_DIR=\"Filme\"\n");
  EXPECT_EQ(videosDir("linux"), home + "/Videos");
}

TEST(V4L2CanCapture, WhatCannotBeAskedGivesNoAnswer) {
  TempDir tmp;
  EXPECT_EQ(v4l2CanCapture(tmp.file("missing")), std::nullopt);
  EXPECT_EQ(v4l2CanCapture(tmp.write("plain", "x")), std::nullopt);  // not a video device
}

}  // namespace
}  // namespace util
