#include "entry/new_app.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/fake_tool.h"
#include "support/temp_dir.h"
#include "util/text.h"

namespace entry {
namespace {

// Building the App asks the chosen FFmpeg for its protocols once: the
// search's answer is kept, and an explicit path is asked once.
TEST(NewApp, AsksTheChosenFFmpegForItsProtocolsOnce) {
  using media_test::protocolsText;
  static const struct {
    const char* name;
    bool explicitPath;
    bool srt;
  } cases[] = {
      {"found on the PATH, with SRT", false, true},
      {"found on the PATH, without SRT", false, false},
      {"given with -ffmpeg, with SRT", true, true},
      {"given with -ffmpeg, without SRT", true, false},
  };
  for (const auto& c : cases) {
    testing_support::TempDir dir;
    const std::string outputs = c.srt ? "  rtmp\n  srt\n" : "  rtmp\n";
    const std::string tool =
        media_test::writeTool(dir, "ffmpeg",
                              "case \"$*\" in *-protocols*) " +
                                  media_test::printing(protocolsText("  file\n", outputs)) + " ;; esac");
    const std::string path = std::getenv("PATH");
    ::setenv("PATH", dir.path().c_str(), 1);
    auto a = newApp(dir.file("settings"), c.explicitPath ? tool : "", nullptr);
    ::setenv("PATH", path.c_str(), 1);
    ASSERT_TRUE(a.ok()) << c.name;
    EXPECT_EQ((*a)->ffmpeg, tool) << c.name;
    EXPECT_TRUE((*a)->srt) << c.name;  // the encoder sends SRT itself
    int asked = 0;
    for (const std::string& run : media_test::runsOf(tool))
      asked += util::contains(run, "<-protocols>") ? 1 : 0;
    EXPECT_EQ(asked, 1) << c.name;
  }
}

}  // namespace
}  // namespace entry
