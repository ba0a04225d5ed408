#pragma once
// The four command-line options.

#include <optional>
#include <string>
#include <vector>

namespace entry {

struct Options {
  std::string configDir;
  long long port = 17817;
  std::string ffmpeg;
  bool noBrowser = false;
};

// The default settings folder: the per-user configuration folder joined with
// "brenvola-encoder", or that name alone when there is none.
std::string defaultConfigDir();

struct ParseOutcome {
  std::optional<Options> options;  // set when the program should go on
  int exitStatus = 0;              // else: 0 after help, 2 for a bad option
  std::string output;              // text for the standard error stream
};

// Parses single-dash (or double-dash) long options: "-port 1", "-port=1",
// "-no-browser"; arguments after the options are ignored.
ParseOutcome parseOptions(const std::vector<std::string>& args);

}  // namespace entry
