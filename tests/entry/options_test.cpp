/*
 * Feeds argument lists, without the program name, to parseOptions and checks both ways it can end.
 * Either options holds a value and its fields are compared, or it is empty and exitStatus and
 * output carry the result. The usage text is then checked for built-in defaults, even when earlier
 * arguments had already set other values.
 */
#include "entry/options.h"

#include <gtest/gtest.h>

namespace entry {
namespace {

// Both one and two dashes work, as do "-port 9000" and "-port=9000". The first plain word ends the
// options: after "rest", "-port 1" is not read and the port stays 17817. A port of 70000 passes,
// so parsing sets no limit at 65535.
TEST(Options, Forms) {
  static const struct {
    std::vector<std::string> args;
    bool goesOn;
    // Compared only when goesOn is false: 2 for a bad command line, 0 for a request for help.
    int status;
    long long port;
    // Empty leaves the folder unchecked for that row.
    std::string dir;
    bool noBrowser;
    std::string ffmpeg;
  } cases[] = {
      {{}, true, 0, 17817, "", false, ""},
      {{"-port", "9000", "-no-browser"}, true, 0, 9000, "", true, ""},
      {{"-port=70000", "--config-dir=/x"}, true, 0, 70000, "/x", false, ""},
      {{"-config-dir", "/y", "-ffmpeg", "/bin/ff", "rest", "-port", "1"},
       true,
       0,
       17817,
       "/y",
       false,
       "/bin/ff"},
      {{"-no-browser=false"}, true, 0, 17817, "", false, ""},
      {{"-port", "abc"}, false, 2, 0, "", false, ""},
      {{"-p", "1"}, false, 2, 0, "", false, ""},  // no prefixes
      {{"-port"}, false, 2, 0, "", false, ""},
      {{"-bogus"}, false, 2, 0, "", false, ""},
      {{"-h"}, false, 0, 0, "", false, ""},
      {{"--help"}, false, 0, 0, "", false, ""},
  };
  for (const auto& c : cases) {
    ParseOutcome out = parseOptions(c.args);
    const std::string row = ::testing::PrintToString(c.args);
    // Has to stop the test on a mismatch, since the checks below dereference options.
    ASSERT_EQ(out.options.has_value(), c.goesOn) << row;
    if (!c.goesOn) {
      EXPECT_EQ(out.exitStatus, c.status) << row;
      EXPECT_NE(out.output.find("local port for the encoder page (default 17817)"), std::string::npos) << row;
      continue;
    }
    EXPECT_EQ(out.options->port, c.port) << row;
    if (!c.dir.empty()) {
      EXPECT_EQ(out.options->configDir, c.dir) << row;
    }
    EXPECT_EQ(out.options->noBrowser, c.noBrowser) << row;
    EXPECT_EQ(out.options->ffmpeg, c.ffmpeg) << row;
  }
}

// The usage text gives each option's built-in default, whatever this command
// line set before the problem or the request for help.
TEST(Options, UsageShowsTheBuiltInDefaults) {
  const std::string builtIn = "(default \"" + defaultConfigDir() + "\")";
  static const std::vector<std::string> cases[] = {
      {"-config-dir", "/x", "-bogus"},
      {"-config-dir=/x", "-port", "9000", "-h"},
      {"-port", "9000", "-config-dir", "/x", "-port", "abc"},
  };
  for (const auto& args : cases) {
    const ParseOutcome out = parseOptions(args);
    const std::string row = ::testing::PrintToString(args);
    EXPECT_NE(out.output.find(builtIn), std::string::npos) << row << out.output;
    // The folder given before the problem must not show up as the default.
    EXPECT_EQ(out.output.find("/x"), std::string::npos) << row << out.output;
    EXPECT_NE(out.output.find("(default 17817)"), std::string::npos) << row << out.output;
  }
}

TEST(Options, DefaultFolderEndsWithTheProgramName) {
  EXPECT_NE(parseOptions({}).options->configDir.find("brenvola-encoder"), std::string::npos);
}

}  // namespace
}  // namespace entry
