#pragma once
// Checks of media files that tests made, with Debian's FFmpeg.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

// What FFmpeg reports when it decodes the whole file: empty when it decodes
// without an error.
std::string decodeErrors(const std::string& path);
// The lines of that report about the pictures from `from` to `to` seconds
// of the file's time stamps (an error is placed at the picture decoded
// before it; the sound's errors between two pictures count too).
std::string decodeErrors(const std::string& path, double from, double to);
// The lines of such a report.
std::size_t errorLines(const std::string& report);

// The pictures of a file's first video stream as FFprobe reads them.
struct Picture {
  int width = 0;
  double pts = 0;  // seconds
};
std::vector<Picture> pictures(const std::filesystem::path& file);
// The widths in order, each once per run of equal ones: {1280, 640, 1280}.
std::vector<int> widthRuns(const std::vector<Picture>& ps);

void writeFile(const std::filesystem::path& p, const std::string& bytes);
std::string readFile(const std::filesystem::path& p);
// The regular files of a folder, sorted; none when it does not exist.
std::vector<std::filesystem::path> filesIn(const std::filesystem::path& dir);
// How often `what` occurs in `text`.
std::size_t countOf(std::string_view text, std::string_view what);

}  // namespace testing_support
