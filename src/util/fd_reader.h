#pragma once
// Buffered reading from a file descriptor: lines with a length limit, and
// exact byte counts.

#include <cstddef>
#include <string>

namespace util {

class FdReader {
 public:
  // Reads `fd`, which stays its owner's to close; `bufferSize` is the
  // read-ahead buffer.
  FdReader(int fd, size_t bufferSize);

  enum class Outcome { Ok, End, TooLong, Failed };

  // Reads one line ending at a line feed; the line feed (and a carriage
  // return before it) is removed. A last line without a line feed counts as a
  // line (Ok) when `lastLineCounts`, else End. A line longer than `maxLength`
  // bytes gives TooLong. End when nothing is left.
  Outcome readLine(std::string& line, size_t maxLength, bool lastLineCounts = true);
  // Reads exactly n bytes into out; End or Failed when the stream stops first.
  Outcome readExact(std::string& out, size_t n);
  // Reads and throws away everything until the stream ends.
  void drain();

 private:
  bool fill();  // false at end of stream or failure (failed_ tells which)

  int fd_;
  std::string buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
  bool failed_ = false;
};

}  // namespace util
