// The folder of the backup recordings: the user's videos folder by
// platform, and reading user-dirs.dirs.

#include "app/backup_folder.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/fs.h"

namespace app {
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

// Every row runs the parser on a text held in memory, with the home folder passed in as an
// argument, so neither the environment nor a real file takes part. A result of nullopt means that
// the text yields no usable folder, which callers must tell apart from a path.
TEST(ParseUserDirs, Table) {
  struct Case {
    const char* what;
    std::string text;
    // An empty string stands for having no home folder: a value that needs $HOME then gives
    // nothing, while an absolute path still comes through.
    const char* home;
    // The exact path, with no tidying: "$HOME/" with /home/ana must give "/home/ana/", final slash
    // included.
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
  // The key asked for stays the same in all rows, so rows that assign only another variable must
  // come back as nullopt. EXPECT rather than ASSERT lets the remaining rows run after a mismatch,
  // and the row's description names the one that failed.
  for (const auto& c : cases) {
    EXPECT_EQ(parseUserDirs(c.text, "XDG_VIDEOS_DIR", c.home), c.want) << c.what;
  }
}

// The steps build on one another: each write changes what the later checks find, so their order
// matters.
TEST(VideosDir, ByPlatformAndUserDirs) {
  TempDir tmp;
  const std::string home = tmp.file("home");
  // makeDirs returns an error or nothing, so a false value is success.
  ASSERT_FALSE(util::makeDirs(home + "/.config", 0700));
  // HOME points into the temporary folder, which keeps the real user's settings from deciding the
  // result.
  ScopedEnv homeVar("HOME", home);
  ScopedEnv configVar("XDG_CONFIG_HOME", std::nullopt);

  EXPECT_EQ(videosDir(util::Platform::Darwin), home + "/Movies");
  // Has to run before the write below, since it checks the fallback for a missing file.
  EXPECT_EQ(videosDir(util::Platform::Linux), home + "/Videos");  // no user-dirs.dirs
  tmp.write("home/.config/user-dirs.dirs", "XDG_VIDEOS_DIR=\"$HOME/Filme\"\n");
  EXPECT_EQ(videosDir(util::Platform::Linux), home + "/Filme");
  EXPECT_EQ(videosDir(util::Platform::Darwin), home + "/Movies");  // macOS has no such file

  // The file is looked for in $XDG_CONFIG_HOME when that names a folder.
  tmp.write("elsewhere/user-dirs.dirs", "XDG_VIDEOS_DIR=\"/srv/clips\"\n");
  {
    // Lasts for the inner block only; the check after it depends on the lookup going back to
    // home/.config.
    ScopedEnv elsewhere("XDG_CONFIG_HOME", tmp.file("elsewhere"));
    EXPECT_EQ(videosDir(util::Platform::Linux), "/srv/clips");
  }
  // A relative path is not usable, so the result is the same fallback as with no file at all, not
  // home/Filme.
  tmp.write("home/.config/user-dirs.dirs", "XDG_VIDEOS_DIR=\"Filme\"\n");
  EXPECT_EQ(videosDir(util::Platform::Linux), home + "/Videos");
}

}  // namespace
}  // namespace app
