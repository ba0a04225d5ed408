#pragma once
// Finding the FFmpeg executable and whether it can send SRT.

#include <string>
#include <string_view>
#include <vector>

namespace media {

// The FFmpeg to use: the explicit path unchanged when given, else the first
// candidate with SRT, else the first candidate, else "".
std::string findFFmpeg(const std::string& explicitPath);
// Next to the program, then PATH, then the fixed folders; no duplicates.
std::vector<std::string> ffmpegCandidates();
// The first folder that holds a regular file `name`, joined; "" when none.
std::string findInDirs(const std::string& name, const std::vector<std::string>& dirs);
// Removes the download-quarantine attribute (macOS); failures are ignored.
void unquarantine(const std::string& path);
// Runs `path -hide_banner -protocols` (10 s limit) and reads the answer.
bool hasSRT(const std::string& path);
// "srt" is listed among the output protocols.
bool protocolsHaveSRT(std::string_view output);

}  // namespace media
