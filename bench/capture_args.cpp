// Prints the capture FFmpeg's argument list of a live run of the test
// picture and tone, one argument a line, for the benchmark scripts:
//
//   capture_args QUALITY STEP_DOWN(0|1)
//
// With STEP_DOWN 1 the capture also encodes the lower rendition for the
// main connection to step down to, as with "Adjust quality to the
// connection" over SRT.

#include <cstdio>
#include <string>

#include "app/config.h"
#include "engine/args.h"
#include "util/platform.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: capture_args QUALITY STEP_DOWN(0|1)\n");
    return 2;
  }
  app::Config cfg;
  cfg.Cam = "test";
  cfg.Mic = "test";
  cfg.Quality = argv[1];
  cfg.stepDown = std::string(argv[2]) == "1";
  for (const std::string& a : engine::buildArgs(util::Platform::Linux, app::Mode::Live, false, "", cfg)) {
    std::printf("%s\n", a.c_str());
  }
  return 0;
}
