/*
 * Builds an ordered list of places where an ffmpeg may lie and picks the first one whose own
 * protocol listing names srt for output. An explicit path bypasses the search. Otherwise
 * ffmpegCandidates gathers facts about this process into CandidateSources, ffmpegCandidatesFrom
 * turns them into paths, and chooseFFmpegWithSRT runs these one by one through hasSRT, falling
 * back to the first. The file beside the program must pass unsafeReason before it is listed. No
 * state is kept between calls.
 */
#include "media/ffmpeg_find.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "util/platform.h"
#include "util/process.h"
#include "util/text.h"

namespace media {
namespace {

constexpr const char* kName = "ffmpeg";

// The shortest lexical form of a path: repeated and trailing slashes, "."
// parts and ".." parts after a name are removed. Links are not looked at.
std::string cleanPath(const std::string& p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string> parts;
  // The parts act as a stack: "/usr/./lib//../bin/" leaves usr and bin, so "/usr/bin". A ".." with
  // nothing to remove is kept in a relative path ("../x") and dropped at the root, where "/.." is
  // "/".
  for (const std::string& part : util::split(p, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = (rooted ? "/" : "") + util::join(parts, "/");
  return out.empty() ? "." : out;
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return cleanPath(name);
  return cleanPath(dir + "/" + name);
}

// Everything before the last slash, cleaned.
std::string dirOf(const std::string& p) {
  const size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  // The slash stays in the piece, so "/ffmpeg" gives "/"; without it the piece would be empty and
  // cleanPath would answer ".".
  return cleanPath(p.substr(0, slash + 1));
}

bool isRegularFile(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Why the file or folder at `p` could be changed by someone other than
// this user or root; nullopt when it cannot.
std::optional<std::string> writableByOthers(const std::string& p, const char* what) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return util::format("%s %s cannot be examined", what, p.c_str());
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    return util::format("%s %s belongs to another user", what, p.c_str());
  }
  // Mode 0755 passes; 0775 is refused for its group bit.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return util::format("%s %s may be changed by other users", what, p.c_str());
  }
  return std::nullopt;
}

void add(std::vector<std::string>& list, const std::string& p) {
  if (p.empty() || std::find(list.begin(), list.end(), p) != list.end()) return;
  list.push_back(p);
}

}  // namespace

std::string findFFmpeg(const std::string& explicitPath) {
  if (!explicitPath.empty()) return explicitPath;
  return chooseFFmpeg(ffmpegCandidates());
}

std::string chooseFFmpeg(const std::vector<std::string>& candidates, std::chrono::milliseconds limit) {
  return chooseFFmpegWithSRT(candidates, limit).path;
}

FFmpegChoice findFFmpegWithSRT(const std::string& explicitPath, const NoteFn& note) {
  if (!explicitPath.empty()) return {explicitPath, hasSRT(explicitPath)};
  return chooseFFmpegWithSRT(ffmpegCandidates(note));
}

FFmpegChoice chooseFFmpegWithSRT(const std::vector<std::string>& candidates,
                                 std::chrono::milliseconds limit) {
  for (const std::string& c : candidates) {
    // The limit counts for each run, not for the whole search: three candidates that hang take
    // about 30 s at the default of 10 s.
    if (hasSRT(c, limit)) return {c, true};
  }
  // Every candidate answered no, the first one too.
  return {candidates.empty() ? "" : candidates.front(), false};
}

std::vector<std::string> fixedFFmpegDirs() {
  return {"/opt/homebrew/bin", "/usr/local/bin", "/opt/local/bin"};
}

std::vector<std::string> ffmpegCandidates(const NoteFn& note) {
  CandidateSources src;
  src.note = note;
  src.selfExe = util::selfExePath();
  src.startDir = util::startDir();
  if (const char* p = std::getenv("PATH")) src.path = p;
  src.fixedDirs = fixedFFmpegDirs();
  return ffmpegCandidatesFrom(src);
}

// Each fixed folder gets its own findInDirs call, so several of them can yield a candidate and a
// later one with SRT still has its turn. A step that finds nothing gives "", which add drops.
std::vector<std::string> ffmpegCandidatesFrom(const CandidateSources& src) {
  std::vector<std::string> list;

  // Next to the program.
  std::string self = src.selfExe;
  bool haveSelf = !self.empty();
  if (haveSelf && self[0] != '/') {
    // A relative program path counts from the start folder, not from the present working
    // directory: "bin/app" started in "/home/u" leads to "/home/u/bin/ffmpeg". With no start
    // folder known, this step is skipped.
    if (src.startDir.empty()) {
      haveSelf = false;
    } else {
      if (util::startsWith(self, "./")) self.erase(0, 2);
      self = src.startDir + "/" + self;
    }
  }
  if (haveSelf) {
    const std::string beside = joinPath(dirOf(self), kName);
    if (isRegularFile(beside)) {
      // Anyone who could change it would run their own program as the
      // user: such a file is neither run nor released from quarantine.
      if (auto why = unsafeReason(beside)) {
        if (src.note) src.note("ffmpeg next to this program not used: " + *why);
      } else {
        unquarantineWith(src.xattr, beside);
        add(list, beside);
      }
    }
  }

  // The PATH.
  if (src.path) add(list, lookPath(kName, *src.path));

  // The fixed folders.
  for (const std::string& dir : src.fixedDirs) add(list, findInDirs(kName, {dir}));
  return list;
}

std::optional<std::string> unsafeReason(const std::string& path) {
  // The folder as named comes first, because whoever may write it can replace a link in it,
  // whatever the link points to. The resolved file and its folder follow.
  if (auto why = writableByOthers(dirOf(path), "its folder")) return why;
  char real[PATH_MAX];
  if (::realpath(path.c_str(), real) == nullptr) return util::format("%s cannot be examined", path.c_str());
  if (auto why = writableByOthers(real, "the file")) return why;
  return writableByOthers(dirOf(real), "its folder");
}

std::string findInDirs(const std::string& name, const std::vector<std::string>& dirs) {
  for (const std::string& dir : dirs) {
    std::string p = joinPath(dir, name);
    if (isRegularFile(p)) return p;
  }
  return "";
}

std::string lookPath(const std::string& name, const std::string& pathValue) {
  if (pathValue.empty()) return "";
  for (std::string dir : util::split(pathValue, ':')) {
    // An empty PATH entry means the working directory. "." joined with "ffmpeg" is cleaned to a
    // bare "ffmpeg", which has no leading slash, so a hit there ends the search with "" even when
    // a later absolute entry holds one too.
    if (dir.empty()) dir = ".";
    const std::string p = joinPath(dir, name);
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (::faccessat(AT_FDCWD, p.c_str(), X_OK, AT_EACCESS) != 0) continue;
    // A command found through a relative entry depends on the working
    // directory; it is not taken.
    return p[0] == '/' ? p : "";
  }
  return "";
}

void unquarantine(const std::string& path) { unquarantineWith(kXattr, path); }

void unquarantineWith(const std::string& xattr, const std::string& path) {
  util::RunOptions opts;
  opts.mergeStderr = false;
  util::runCollect(xattr, {"-d", "com.apple.quarantine", path}, opts);
}

bool hasSRT(const std::string& path, std::chrono::milliseconds limit) {
  util::RunOptions opts;
  opts.timeout = limit;
  opts.mergeStderr = false;
  const auto r = util::runCollect(path, {"-hide_banner", "-protocols"}, opts);
  if (!r || r->timedOut || r->exitCode != 0) return false;
  return protocolsHaveSRT(r->output);
}

bool protocolsHaveSRT(std::string_view output) {
  // Input protocols are printed before "Output:" (7 characters, skipped below), so an srt listed
  // only there does not count. The whole trimmed line must match, which keeps "srtp" from passing.
  const size_t at = output.find("Output:");
  if (at == std::string_view::npos) return false;
  for (const std::string& piece : util::split(output.substr(at + 7), '\n')) {
    if (util::trimUnicodeSpace(piece) == "srt") return true;
  }
  return false;
}

}  // namespace media
