#pragma once
// Checks of media files that tests made, with Debian's FFmpeg.

#include <string>

namespace testing_support {

// What FFmpeg reports when it decodes the whole file: empty when it decodes
// without an error.
std::string decodeErrors(const std::string& path);

}  // namespace testing_support
