#include "util/platform.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "util/fd.h"
#include "util/fs.h"
#include "util/text.h"

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#else
#include <sys/auxv.h>
#endif
#if defined(__linux__)
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#endif

#include "util/process.h"

namespace util {
namespace {

// $XDG_CONFIG_HOME when it is an absolute path, else ".config" in the home
// folder; nullopt without a home folder.
std::optional<std::string> xdgConfigHome() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && x[0] == '/') return std::string(x);
  auto home = homeDir();
  if (!home) return std::nullopt;
  return *home + "/.config";
}

// The value of one shell word as user-dirs.dirs writes it, with a leading
// $HOME or ${HOME} (outside single quotes) replaced by `home`; nullopt when
// the word is malformed, or when it needs the home folder and there is none.
std::optional<std::string> userDirValue(std::string_view word, std::string_view home) {
  std::string out;
  bool usesHome = false;
  auto takeHome = [&](std::string_view& rest, char end) {
    for (std::string_view var : {"${HOME}", "$HOME"}) {
      if (!startsWith(rest, var)) continue;
      const std::string_view after = rest.substr(var.size());
      // "$HOMEDIR" is another variable.
      if (var == "$HOME" && !after.empty() && after[0] != '/' && after[0] != end) continue;
      rest = after;
      out.append(home);
      usesHome = true;
      return;
    }
  };
  if (!word.empty() && word[0] == '\'') {
    const size_t close = word.find('\'', 1);
    if (close == std::string_view::npos) return std::nullopt;
    out.assign(word.substr(1, close - 1));
    word = word.substr(close + 1);
  } else {
    const bool quoted = !word.empty() && word[0] == '"';
    if (quoted) word.remove_prefix(1);
    takeHome(word, quoted ? '"' : ' ');
    bool closed = !quoted;
    size_t i = 0;
    for (; i < word.size(); i++) {
      const char c = word[i];
      if (c == '\\' && i + 1 < word.size()) {
        out.push_back(word[++i]);
      } else if (quoted && c == '"') {
        closed = true;
        i++;
        break;
      } else if (!quoted && (c == ' ' || c == '\t' || c == '#')) {
        break;
      } else if (c == '$' || c == '`' || (!quoted && (c == '"' || c == '\'' || c == ';'))) {
        return std::nullopt;  // another expansion or quoting form: not ours to guess
      } else {
        out.push_back(c);
      }
    }
    if (!closed) return std::nullopt;
    word = word.substr(i);
  }
  // Only blanks or a comment may follow.
  const std::string_view tail = trimSpace(word);
  if (!tail.empty() && tail[0] != '#') return std::nullopt;
  if (usesHome && home.empty()) return std::nullopt;
  return out;
}

}  // namespace

const std::string& platform() {
  static const std::string name = [] {
    const char* v = std::getenv(kPlatformVariable);
    const std::string named = v != nullptr ? v : "";
    return named == "darwin" || named == "linux" ? named : std::string(kBuiltPlatform);
  }();
  return name;
}

std::optional<std::string> homeDir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return std::string(h);
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir != '\0') {
    return std::string(pw->pw_dir);
  }
  return std::nullopt;
}

std::optional<std::string> userConfigDir() {
#if defined(__APPLE__)
  auto home = homeDir();
  if (!home) return std::nullopt;
  return *home + "/Library/Application Support";
#else
  return xdgConfigHome();
#endif
}

void openBrowser(const std::string& url) {
#if defined(__APPLE__)
  const char* opener = "open";
#else
  const char* opener = "xdg-open";
#endif
  (void)startDetached(opener, {url});
}

std::string selfExePath() {
#if defined(__APPLE__)
  char buf[PATH_MAX];
  uint32_t size = sizeof buf;
  if (_NSGetExecutablePath(buf, &size) != 0) return "";
  return buf;
#else
  const char* p = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  return p != nullptr ? p : "";
#endif
}

std::string startDir() {
  static const std::string dir = [] {
    char buf[PATH_MAX];
    return getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string();
  }();
  return dir;
}

std::string hostName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::string videosDir(const std::string& platform) {
  const std::string home = homeDir().value_or("");
  if (platform == "darwin") return (std::filesystem::path(home) / "Movies").string();
  if (auto config = xdgConfigHome()) {
    if (auto text = readFile(*config + "/user-dirs.dirs")) {
      if (auto dir = parseUserDirs(*text, "XDG_VIDEOS_DIR", home)) return *dir;
    }
  }
  return (std::filesystem::path(home) / "Videos").string();
}

std::optional<std::string> parseUserDirs(std::string_view text, std::string_view key, std::string_view home) {
  std::optional<std::string> found;
  for (const std::string& raw : split(text, '\n')) {
    std::string_view line = trimSpace(raw);
    if (!startsWith(line, key) || line.size() == key.size() || line[key.size()] != '=') continue;
    line.remove_prefix(key.size() + 1);
    auto value = userDirValue(line, home);
    if (value && !value->empty() && (*value)[0] == '/') {
      found = std::move(value);
    } else {
      found.reset();  // the last assignment wins, also when it is unusable
    }
  }
  return found;
}

std::optional<bool> v4l2CanCapture(const std::string& path) {
#if defined(__linux__)
  Fd fd(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  v4l2_capability cap{};
  int rc;
  while ((rc = ::ioctl(fd.get(), VIDIOC_QUERYCAP, &cap)) < 0 && errno == EINTR) {
  }
  fd.reset();
  if (rc < 0) return std::nullopt;
  // The node's own capabilities when the driver reports them apart from the
  // whole device's (a webcam's metadata node shares the device with its
  // capture node).
  const std::uint32_t caps =
      (cap.capabilities & V4L2_CAP_DEVICE_CAPS) != 0 ? cap.device_caps : cap.capabilities;
  return (caps & V4L2_CAP_VIDEO_CAPTURE) != 0;
#else
  (void)path;
  return std::nullopt;
#endif
}

std::string alsaCards() { return readFile("/proc/asound/cards").value_or(""); }

}  // namespace util
