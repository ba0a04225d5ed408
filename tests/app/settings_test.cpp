#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "app/app.h"
#include "entry/new_app.h"
#include "support/other_user.h"
#include "support/state_print.h"
#include "support/temp_dir.h"
#include "util/fs.h"
#include "util/text.h"

namespace app {
namespace {

using testing_support::TempDir;

TEST(Settings, NoFileGivesDefaults) {
  TempDir dir;
  // No FFmpeg anywhere: nothing on the PATH (nor next to the test or in the fixed folders).
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", dir.path().c_str(), 1);
  auto a = entry::newApp(dir.path(), "", nullptr);
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_TRUE(a.ok());
  State s = (*a)->Snapshot();
  EXPECT_FALSE(s.Paired);
  EXPECT_EQ(s.Quality, "standard");
  EXPECT_TRUE(s.Backup);
  EXPECT_FALSE(s.Extra);
  EXPECT_TRUE(s.Adapt);
  EXPECT_EQ(s.Cam, "");
  EXPECT_EQ(s.Mic, "");
  EXPECT_EQ(s.Mode, Mode::Idle);
  EXPECT_EQ(s.Level, -90);
  EXPECT_EQ(s.Transport, "SRT");  // sent by the encoder itself, FFmpeg or none
  EXPECT_FALSE(s.FFmpeg);
}

TEST(Settings, ReadingKeepsWhatDecodes) {
  static const struct {
    std::string_view file;
    Config want;
  } cases[] = {
      // A wrongly typed key keeps its default; the other keys are taken.
      {R"({"server":"https://s","token":"t","backup":"yes","quality":"high","extra":true,"adapt":"no"})",
       {"https://s", "t", "", "", "", "high", true, true, true, {}}},
      {R"({"server":"https://s","adapt":0})",
       {"https://s", "", "", "", "", "standard", true, false, true, {}}},
      // A file saved before "adapt" existed: adjusting reads as on.
      {R"({"server":"https://s","token":"t","quality":"low","backup":false,"extra":true})",
       {"https://s", "t", "", "", "", "low", false, true, true, {}}},
      // Not JSON: all defaults.
      {"server=https://s", {}},
      // Keys in another letter case, unknown keys and null.
      {R"({"SERVER":"https://x","Cam":"1","mic":null,"color":"red","backup":false,"Adapt":false})",
       {"https://x", "", "", "1", "", "standard", false, false, false, {}}},
      // One JSON value and nothing else: white space after it is fine,
      // anything else makes the text not JSON.
      {"{\"server\":\"https://s\",\"quality\":\"low\"}\n \t\r\n",
       {"https://s", "", "", "", "", "low", true, false, true, {}}},
      {R"({"server":"https://s","quality":"low"} {"server":"https://t"})", {}},
      {R"({"server":"https://s","quality":"low"}x)", {}},
      {R"({"server":"https://s"}})", {}},
      {R"({"server":"https://s"} 1)", {}},
      // A NUL byte is no end of the text.
      {std::string_view("{\"server\":\"https://s\"}\0x", 24), {}},
      // A lone UTF-16 surrogate escape reads as U+FFFD; a pair as its
      // character; an escaped backslash before "u" is no escape.
      {R"({"name":"a\ud800b","cam":"\udc00","mic":"\ud83c\udfa5"})",
       {"",
        "",
        "a\xEF\xBF\xBD"
        "b",
        "\xEF\xBF\xBD",
        "\xF0\x9F\x8E\xA5",
        "standard",
        true,
        false,
        true,
        {}}},
      {R"({"name":"\ud800\u0041\ud800","cam":"\\ud800","mic":"\ud800\\"})",
       {"",
        "",
        "\xEF\xBF\xBD"
        "A\xEF\xBF\xBD",
        "\\ud800",
        "\xEF\xBF\xBD\\",
        "standard",
        true,
        false,
        true,
        {}}},
  };
  for (const auto& c : cases) {
    Config cfg;
    decodeConfig(c.file, cfg);
    EXPECT_EQ(cfg.Server, c.want.Server) << c.file;
    EXPECT_EQ(cfg.Token, c.want.Token) << c.file;
    EXPECT_EQ(cfg.Name, c.want.Name) << c.file;
    EXPECT_EQ(cfg.Cam, c.want.Cam) << c.file;
    EXPECT_EQ(cfg.Mic, c.want.Mic) << c.file;
    EXPECT_EQ(cfg.Quality, c.want.Quality) << c.file;
    EXPECT_EQ(cfg.Backup, c.want.Backup) << c.file;
    EXPECT_EQ(cfg.Extra, c.want.Extra) << c.file;
    EXPECT_EQ(cfg.Adapt, c.want.Adapt) << c.file;
  }
}

TEST(Settings, SavedFileHasTheExactForm) {
  TempDir dir;
  auto a = entry::newApp(dir.path(), "", nullptr);
  ASSERT_TRUE(a.ok());
  App& app = **a;
  {
    util::MutexLock l(app.mu);
    app.cfg.Name = "Studio <A> & B";
    app.cfg.Server = "https://stream.example.com";
    app.cfg.capOpts = {"-framerate", "30"};
    ASSERT_FALSE(app.saveLocked());
  }
  auto text = util::readFile(dir.file("config.json"));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "{\n"
            " \"server\": \"https://stream.example.com\",\n"
            " \"token\": \"\",\n"
            " \"name\": \"Studio \\u003cA\\u003e \\u0026 B\",\n"
            " \"cam\": \"\",\n"
            " \"mic\": \"\",\n"
            " \"quality\": \"standard\",\n"
            " \"backup\": true,\n"
            " \"extra\": false,\n"
            " \"adapt\": true\n"
            "}");
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(util::readFile(dir.file("config.json.tmp")).has_value());

  // It reads back, "<" included, and a new App picks it up.
  auto again = entry::newApp(dir.path(), "", nullptr);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->Snapshot().Name, "Studio <A> & B");
}

TEST(Settings, FailedWriteLeavesTheOldFile) {
  TempDir dir;
  auto a = entry::newApp(dir.path(), "", nullptr);
  ASSERT_TRUE(a.ok());
  App& app = **a;
  {
    util::MutexLock l(app.mu);
    app.cfg.Name = "old";
    ASSERT_FALSE(app.saveLocked());
  }
  const auto before = util::readFile(dir.file("config.json"));
  ASSERT_TRUE(before.has_value());
  // A folder where the temporary file should go makes its write fail.
  ASSERT_EQ(::mkdir(dir.file("config.json.tmp").c_str(), 0700), 0);
  {
    util::MutexLock l(app.mu);
    app.cfg.Name = "new";
    auto err = app.saveLocked();
    ASSERT_TRUE(err);
    EXPECT_TRUE(util::contains(err->text, dir.file("config.json.tmp"))) << err->text;
  }
  EXPECT_EQ(util::readFile(dir.file("config.json")), before);
}

TEST(Settings, FailedSaveSaysWhy) {
  TempDir dir;
  const std::string folder = dir.file("settings");
  auto a = entry::newApp(folder, "", nullptr);
  ASSERT_TRUE(a.ok());
  App& app = **a;
  // The folder is removed while the encoder runs.
  ASSERT_EQ(::rmdir(folder.c_str()), 0);
  util::MutexLock l(app.mu);
  auto err = app.saveLocked();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, "open " + folder + "/config.json.tmp: no such file or directory");
}

// Files planted where the save writes: whatever stands at config.json.tmp is
// replaced, never written through, and config.json ends up this user's own,
// owner-only. Rows marked `other` are planted by another user in a folder
// that others could write (before the encoder made it owner-only).
TEST(Settings, SaveNeverWritesThroughWhatWasPlanted) {
  const struct {
    const char* what;
    bool other;
    std::function<bool(const std::string& tmp, const std::string& victim)> plant;
  } cases[] = {
      {"a link to another file", false,
       [](const std::string& tmp, const std::string& victim) {
         return ::symlink(victim.c_str(), tmp.c_str()) == 0;
       }},
      {"a stale file that others may read", false,
       [](const std::string& tmp, const std::string&) { return util::writeFile(tmp, "old", 0644); }},
      {"another user's file that anyone may write", true,
       [](const std::string& tmp, const std::string&) {
         const bool ok = util::writeFile(tmp, "", 0666);
         return ok && ::chmod(tmp.c_str(), 0666) == 0;
       }},
      {"another user's link to a file of ours", true,
       [](const std::string& tmp, const std::string& victim) {
         return ::symlink(victim.c_str(), tmp.c_str()) == 0;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.other && testing_support::skipWithoutOtherUser(c.what)) continue;
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
    const std::string folder = dir.file("settings");
    ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    const std::string victim = dir.write("victim", "the user's own file\n", 0600);
    const std::string tmp = folder + "/config.json.tmp";
    if (c.other) {
      ASSERT_TRUE(testing_support::asOtherUser([&] { return c.plant(tmp, victim); }));
    } else {
      ASSERT_TRUE(c.plant(tmp, victim));
    }

    auto a = entry::newApp(folder, "", nullptr);
    ASSERT_TRUE(a.ok()) << a.error().text;
    {
      util::MutexLock l((*a)->mu);
      (*a)->cfg.Token = "secret-token";
      ASSERT_FALSE((*a)->saveLocked());
    }
    EXPECT_EQ(util::readFile(victim), "the user's own file\n");
    struct stat st {};
    ASSERT_EQ(::lstat((folder + "/config.json").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(util::contains(util::readFile(folder + "/config.json").value_or(""), "secret-token"));
    EXPECT_NE(::lstat(tmp.c_str(), &st), 0);
  }
}

// Settings that another user owns, or could have changed, are not read: they
// could name another site and its token.
TEST(Settings, OnlyTheUsersOwnFileIsRead) {
  const std::string text = "{\"server\":\"https://other.example\",\"token\":\"planted\"}";
  const struct {
    const char* what;
    int mode;
    bool other;
    bool read;
  } cases[] = {
      {"own, owner-only", 0600, false, true},
      {"own, others may read (left so by earlier versions): read, then owner-only", 0644, false, true},
      {"own, others may write", 0666, false, false},
      {"another user's", 0600, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.other && testing_support::skipWithoutOtherUser(c.what)) continue;
    TempDir dir;
    const std::string file = dir.write("config.json", text, c.mode);
    if (c.other) {
      ASSERT_EQ(::chown(file.c_str(), testing_support::kOtherUid, testing_support::kOtherGid), 0);
    }
    auto a = entry::newApp(dir.path(), "", nullptr);
    ASSERT_TRUE(a.ok());
    EXPECT_EQ((*a)->Snapshot().Paired, c.read);
    if (c.read) {
      struct stat st {};
      ASSERT_EQ(::stat(file.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
  }
}

// The settings folder must be this user's alone and writable; one of the
// user's own that others could write is made owner-only.
TEST(SettingsFolder, BelongsToTheUser) {
  const struct {
    const char* what;
    int mode;
    bool other;
    const char* error;  // nullptr: accepted
    int modeAfter;
  } cases[] = {
      {"own, owner-only", 0700, false, nullptr, 0700},
      {"own, others may read", 0755, false, nullptr, 0755},
      {"own, anyone may write", 0777, false, nullptr, 0700},
      {"own, the group may write", 0770, false, nullptr, 0700},
      {"another user's, anyone may write", 0777, true,
       "other users can change this folder, and it is not yours", 0777},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.other && testing_support::skipWithoutOtherUser(c.what)) continue;
    TempDir dir;
    const std::string folder = dir.file("settings");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(folder.c_str(), static_cast<mode_t>(c.mode)), 0);
    if (c.other) {
      ASSERT_EQ(::chown(folder.c_str(), testing_support::kOtherUid, testing_support::kOtherGid), 0);
    }
    auto err = entry::settingsFolder(folder);
    if (c.error == nullptr) {
      EXPECT_FALSE(err) << err->text;
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err->text, "the settings folder cannot be used: " + folder + ": " + c.error +
                               ". Choose another with -config-dir");
    }
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(static_cast<int>(st.st_mode & 07777), c.modeAfter);
  }
}

// A folder that this user cannot write (root may write any, so the row
// needs an ordinary user).
TEST(SettingsFolder, ThatCannotBeWrittenFails) {
  if (::geteuid() == 0)
    GTEST_SKIP() << "root may write any folder; the read-only mount in the entry tests covers root";
  TempDir dir;
  const std::string folder = dir.file("settings");
  ASSERT_EQ(::mkdir(folder.c_str(), 0500), 0);
  auto err = entry::settingsFolder(folder);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, "the settings folder cannot be used: " + folder +
                           ": permission denied. Choose another with -config-dir");
  ::chmod(folder.c_str(), 0700);
}

TEST(Settings, FolderIsMadeOwnerOnly) {
  TempDir dir;
  const std::string sub = dir.file("a/b/settings");
  ASSERT_TRUE(entry::newApp(sub, "", nullptr).ok());
  struct stat st {};
  ASSERT_EQ(::stat(sub.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Settings, FolderThatCannotBeMadeFails) {
  TempDir dir;
  dir.write("file", "x");
  auto a = entry::newApp(dir.file("file/settings"), "", nullptr);
  ASSERT_FALSE(a.ok());
  EXPECT_TRUE(util::contains(a.error().text, "file"));
}

}  // namespace
}  // namespace app
