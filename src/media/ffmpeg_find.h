#pragma once
// Finding the FFmpeg executable and whether it can send SRT. Runs on the
// start-up task only; every call blocks until the children it starts have
// ended. Nothing here reports an error: a failure means no candidate, no
// match or no SRT.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace media {

// Time limit of one "-protocols" run.
inline constexpr std::chrono::milliseconds kSrtCheckLimit{10'000};
// The tool that clears the download-quarantine attribute (macOS).
inline constexpr const char* kXattr = "/usr/bin/xattr";

// Takes a line for the log (why a found FFmpeg is not used).
using NoteFn = std::function<void(const std::string&)>;

// The FFmpeg to use: the explicit path unchanged when given (nothing is
// run), else chooseFFmpeg of ffmpegCandidates().
std::string findFFmpeg(const std::string& explicitPath);
// The first candidate with SRT (later ones are not run), else the first
// candidate, else "". Each test run is ended after `limit`.
std::string chooseFFmpeg(const std::vector<std::string>& candidates,
                         std::chrono::milliseconds limit = kSrtCheckLimit);

// A chosen FFmpeg and whether it can send SRT.
struct FFmpegChoice {
  std::string path;  // "" when there is none
  bool srt = false;
};
// What findFFmpeg chooses, with its SRT answer, asking each FFmpeg for its
// protocols at most once: a searched one keeps the answer that the search
// had from it; an explicit path is asked once (hasSRT).
// `note` is told of an FFmpeg that is skipped as unsafe.
FFmpegChoice findFFmpegWithSRT(const std::string& explicitPath, const NoteFn& note = nullptr);
// chooseFFmpeg with the chosen candidate's SRT answer.
FFmpegChoice chooseFFmpegWithSRT(const std::vector<std::string>& candidates,
                                 std::chrono::milliseconds limit = kSrtCheckLimit);

// Next to the program, then PATH, then the fixed folders; no duplicates.
// The one next to the program is taken only when unsafeReason finds nothing
// wrong with it; otherwise `note` is told why it is skipped.
std::vector<std::string> ffmpegCandidates(const NoteFn& note = nullptr);

// What the candidate search looks at; ffmpegCandidates() fills it from this
// process.
struct CandidateSources {
  std::string selfExe;              // the program's path as handed to it at start; may be relative
  std::string startDir;             // working directory at start; "" when unknown
  std::optional<std::string> path;  // the PATH value; nullopt when unset
  std::vector<std::string> fixedDirs;
  std::string xattr = kXattr;  // run on the file next to the program, once it is found safe
  NoteFn note;                 // told why the file next to the program is skipped; may be empty
};
// The folders searched after PATH, in order.
std::vector<std::string> fixedFFmpegDirs();
// The candidate list for the given sources (at most one entry per step).
std::vector<std::string> ffmpegCandidatesFrom(const CandidateSources& src);

// Why the program at `path` must not be run: it, or the folder that holds
// it (as named, and after links are resolved), belongs to neither this
// process's user nor root, or its group or others may write it; nullopt
// when none of this holds. A path that cannot be examined is unsafe.
std::optional<std::string> unsafeReason(const std::string& path);

// The first folder that holds a regular file `name` (links followed),
// joined; "" when none. Execute permission is not tested.
std::string findInDirs(const std::string& name, const std::vector<std::string>& dirs);
// Looks `name` up in a PATH value as a shell would: the first executable
// non-folder entry; "" when there is none or it was found through a
// relative entry.
std::string lookPath(const std::string& name, const std::string& pathValue);
// Removes the download-quarantine attribute with kXattr and waits for it;
// its result and a failure to start it are ignored.
void unquarantine(const std::string& path);
// The same with another tool in place of kXattr.
void unquarantineWith(const std::string& xattr, const std::string& path);
// Runs `path -hide_banner -protocols` (ended after `limit`): false when it
// cannot start, ends with a non-zero status or is ended at the limit, else
// what protocolsHaveSRT says of its standard output.
bool hasSRT(const std::string& path, std::chrono::milliseconds limit = kSrtCheckLimit);
// "srt" is listed among the output protocols (after the first "Output:").
bool protocolsHaveSRT(std::string_view output);

}  // namespace media
