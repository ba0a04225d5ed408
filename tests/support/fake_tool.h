#pragma once
// Small shell scripts standing in for FFmpeg (or xattr) in media tests. Each
// run appends its arguments as one line to a log file beside it, each
// argument in angle brackets ("<-hide_banner><-protocols>"), so a test can
// tell how often and how the tool was run.

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace media_test {

// Writes an executable script `name` into `dir`: it logs its arguments to
// `name`.log in the same folder, then runs `body`.
inline std::string writeTool(const testing_support::TempDir& dir, const std::string& name,
                             const std::string& body, int mode = 0755) {
  const std::string log = dir.file(name + ".log");
  return dir.write(
      name,
      "#!/bin/sh\n{ for a in \"$@\"; do printf '<%s>' \"$a\"; done; echo; } >> '" + log + "'\n" + body + "\n",
      mode);
}

// The argument lines logged by the tool at `toolPath` (none when never run).
inline std::vector<std::string> runsOf(const std::string& toolPath) {
  std::vector<std::string> out;
  std::ifstream in(toolPath + ".log");
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A "-protocols" answer: the input list, then the output list.
inline std::string protocolsText(const std::string& inputs, const std::string& outputs) {
  return "Supported file protocols:\nInput:\n" + inputs + "Output:\n" + outputs;
}

// A script line that prints text exactly (by way of printf '%s').
inline std::string printing(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += "'";
  return "printf '%s' " + quoted;
}

}  // namespace media_test
