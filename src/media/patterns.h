#pragma once
// Options shared by the patterns that read FFmpeg's output.

#include <re2/re2.h>

namespace media {

// Byte-wise matching: FFmpeg's output is not always valid UTF-8, and an
// invalid sequence must not keep a line from matching.
inline re2::RE2::Options latin1() {
  re2::RE2::Options o;
  o.set_encoding(re2::RE2::Options::EncodingLatin1);
  return o;
}

}  // namespace media
