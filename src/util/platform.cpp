#include "util/platform.h"

#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#else
#include <sys/auxv.h>
#endif

#include "util/process.h"

namespace util {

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
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && x[0] == '/') return std::string(x);
  auto home = homeDir();
  if (!home) return std::nullopt;
  return *home + "/.config";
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

}  // namespace util
