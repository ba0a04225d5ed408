#pragma once
// Pieces shared by the readers of FFmpeg's output: pattern options and
// line splitting.

#include <re2/re2.h>

#include <cstddef>
#include <string_view>

namespace media {

// Byte-wise matching: FFmpeg's output is not always valid UTF-8, and an
// invalid sequence must not keep a line from matching.
inline re2::RE2::Options latin1() {
  re2::RE2::Options o;
  o.set_encoding(re2::RE2::Options::EncodingLatin1);
  return o;
}

// Calls `take` with each line of `text` (a line feed ends a line, a carriage
// return before it is dropped); stops at the first line longer than `maxLine`.
template <class F>
void eachLine(std::string_view text, F take, std::size_t maxLine = std::string_view::npos) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > maxLine) return;
    take(line);
  }
}

}  // namespace media
