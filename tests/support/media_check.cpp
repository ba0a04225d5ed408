/*
 * Runs FFmpeg and FFprobe as child processes and turns their output into plain values that a test
 * can compare. A whole-file decode gives its report as text, where an empty string means that
 * nothing was reported, and a time range is cut out of such a report by following the picture
 * times in it. The picture list from FFprobe can be folded into runs of widths. The remaining
 * helpers read, write, list and search files and text.
 */
#include "support/media_check.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "util/process.h"

namespace testing_support {

namespace {

std::string decode(std::vector<std::string> args) {
  util::RunOptions opts;
  opts.timeout = std::chrono::seconds(120);
  const auto r = util::runCollect("/usr/bin/ffmpeg", args, opts);
  // A failure to run comes back as report text, so it can't pass for an empty report.
  if (!r) return r.error().text;
  // A failed exit with no output gets a line of its own for the same reason.
  if (r->exitCode != 0 && r->output.empty()) return "ffmpeg exited with " + std::to_string(r->exitCode);
  return r->output;
}

}  // namespace

std::string decodeErrors(const std::string& path) {
  return decode({"-nostdin", "-v", "error", "-i", path, "-f", "null", "-"});
}

std::string decodeErrors(const std::string& path, double from, double to) {
  // Decoded from the start (a decoder that begins inside a group of
  // pictures reports errors of its own), each picture named by showinfo
  // with the file's own time stamps.
  const std::string report =
      decode({"-nostdin", "-v", "info", "-copyts", "-i", path, "-vf", "showinfo", "-f", "null", "-"});
  // At level info the report also holds ordinary lines, so a line counts as an error only when it
  // contains one of these words, case included.
  static const std::vector<std::string> kErrorWords = {
      "error", "Error", "corrupt", "unavailable", "Invalid", "exceeds", "Frame num change", "concealing"};
  std::string out;
  // Errors reported before the first picture are placed at 0 seconds.
  double at = 0;
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("Parsed_showinfo") != std::string::npos) {
      // The 9 skips "pts_time:" itself; after "pts_time:2.5" the following errors stand at 2.5 and
      // are kept for a range of 2 to 3.
      if (const auto p = line.find("pts_time:"); p != std::string::npos) at = std::atof(line.c_str() + p + 9);
      continue;
    }
    const bool error = std::any_of(kErrorWords.begin(), kErrorWords.end(),
                                   [&](const std::string& w) { return line.find(w) != std::string::npos; });
    if (error && at >= from && at <= to) out += line + "\n";
  }
  return out;
}

std::size_t errorLines(const std::string& report) {
  // A last line without its line end still counts: "a\nb" gives 1 + 1 = 2, "a\n" gives 1.
  return static_cast<std::size_t>(std::count(report.begin(), report.end(), '\n')) +
         (report.empty() || report.back() == '\n' ? 0 : 1);
}

std::vector<Picture> pictures(const std::filesystem::path& file) {
  util::RunOptions opts;
  opts.timeout = std::chrono::seconds(120);
  // Kept apart so that messages on stderr don't break the JSON.
  opts.mergeStderr = false;
  const auto r = util::runCollect("/usr/bin/ffprobe",
                                  {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                   "frame=width,pts_time", "-of", "json", file.string()},
                                  opts);
  std::vector<Picture> out;
  if (!r) return out;
  // With exceptions off, bad JSON yields a discarded value, which is no object, and the result is
  // empty.
  const auto j = nlohmann::json::parse(r->output, nullptr, false);
  if (!j.is_object() || !j.contains("frames")) return out;
  for (const auto& f : j["frames"]) {
    if (!f.contains("pts_time")) continue;
    // FFprobe writes pts_time as a JSON string but width as a number.
    out.push_back({f.value("width", 0), std::stod(f["pts_time"].get<std::string>())});
  }
  return out;
}

std::vector<int> widthRuns(const std::vector<Picture>& ps) {
  std::vector<int> runs;
  for (const Picture& p : ps) {
    if (runs.empty() || runs.back() != p.width) runs.push_back(p.width);
  }
  return runs;
}

void writeFile(const std::filesystem::path& p, const std::string& bytes) {
  // The temporary stream is closed at the end of this statement, so the bytes can be read back at
  // once.
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::filesystem::path> filesIn(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  // With `ec` a folder that can't be opened gives an empty loop instead of an exception.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.is_regular_file()) out.push_back(e.path());
  }
  // Directory order is unspecified; sorting makes results comparable.
  std::sort(out.begin(), out.end());
  return out;
}

std::size_t countOf(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  // Goes on behind each match, so overlapping ones don't count: "aa" occurs once in "aaa".
  for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size()))
    n++;
  return n;
}

}  // namespace testing_support
