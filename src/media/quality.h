#pragma once
// The picture quality levels.

#include <cstdint>
#include <string_view>

namespace media {

struct quality {
  std::int64_t height;  // lines; never 0
  std::int64_t kbps;    // video bitrate
};

// The main rendition of a quality name; a name outside the table reads as
// "standard".
quality qualities(std::string_view name);
// The extra (lower) rendition of a quality name, with the same fallback.
quality extraQualities(std::string_view name);

}  // namespace media
