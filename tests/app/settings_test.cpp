#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/app.h"
#include "entry/new_app.h"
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
  EXPECT_EQ(s.Cam, "");
  EXPECT_EQ(s.Mic, "");
  EXPECT_EQ(s.Mode, "idle");
  EXPECT_EQ(s.Level, -90);
  EXPECT_EQ(s.Transport, "RTMP");  // no FFmpeg found
  EXPECT_FALSE(s.FFmpeg);
}

TEST(Settings, ReadingKeepsWhatDecodes) {
  static const struct {
    std::string_view file;
    Config want;
  } cases[] = {
      // A wrongly typed key keeps its default; the other keys are taken.
      {R"({"server":"https://s","token":"t","backup":"yes","quality":"high","extra":true})",
       {"https://s", "t", "", "", "", "high", true, true, {}}},
      // Not JSON: all defaults.
      {"server=https://s", {}},
      // Keys in another letter case, unknown keys and null.
      {R"({"SERVER":"https://x","Cam":"1","mic":null,"color":"red","backup":false})",
       {"https://x", "", "", "1", "", "standard", false, false, {}}},
      // One JSON value and nothing else: white space after it is fine,
      // anything else makes the text not JSON.
      {"{\"server\":\"https://s\",\"quality\":\"low\"}\n \t\r\n",
       {"https://s", "", "", "", "", "low", true, false, {}}},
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
    app.saveLocked();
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
            " \"extra\": false\n"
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
    app.saveLocked();
  }
  const auto before = util::readFile(dir.file("config.json"));
  ASSERT_TRUE(before.has_value());
  // A folder where the temporary file should go makes its write fail.
  ASSERT_EQ(::mkdir(dir.file("config.json.tmp").c_str(), 0700), 0);
  {
    util::MutexLock l(app.mu);
    app.cfg.Name = "new";
    app.saveLocked();
  }
  EXPECT_EQ(util::readFile(dir.file("config.json")), before);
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
