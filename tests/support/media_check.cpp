#include "support/media_check.h"

#include <chrono>

#include "util/process.h"

namespace testing_support {

std::string decodeErrors(const std::string& path) {
  util::RunOptions opts;
  opts.timeout = std::chrono::seconds(120);
  const auto r =
      util::runCollect("/usr/bin/ffmpeg", {"-nostdin", "-v", "error", "-i", path, "-f", "null", "-"}, opts);
  if (!r) return r.error().text;
  if (r->exitCode != 0 && r->output.empty()) return "ffmpeg exited with " + std::to_string(r->exitCode);
  return r->output;
}

}  // namespace testing_support
