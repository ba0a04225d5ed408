/*
 * Answers questions about the host system from environment variables, system calls and
 * compile-time choices. Two kinds of platform are kept apart: platform() may be overridden through
 * the environment, while the configuration folder and the browser command follow kBuiltPlatform
 * alone. Folder lookups build on homeDir(), so a missing home folder passes up as nullopt.
 * platform() and startDir() compute their answer once and keep it, so the first call fixes it.
 */
#include "util/platform.h"

#include <pwd.h>
#include <unistd.h>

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

#include "util/process.h"

namespace util {

std::string_view toText(Platform p) {
  switch (p) {
    case Platform::Darwin: return "darwin";
    case Platform::Linux: return "linux";
    case Platform::Windows: return "windows";
  }
  std::abort();  // every platform is named above
}

std::optional<Platform> parsePlatform(std::string_view text) {
  for (Platform p : {Platform::Darwin, Platform::Linux}) {
    if (text == toText(p)) return p;
  }
  return std::nullopt;
}

Platform platform() {
  static const Platform chosen = [] {
    const char* v = std::getenv(kPlatformVariable);
    return parsePlatform(v != nullptr ? v : "").value_or(kBuiltPlatform);
  }();
  return chosen;
}

std::optional<std::string> xdgConfigHome() {
  // A relative or empty value is passed over: "conf" with home /home/u gives /home/u/.config.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && x[0] == '/') return std::string(x);
  auto home = homeDir();
  if (!home) return std::nullopt;
  return *home + "/.config";
}

std::optional<std::string> homeDir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return std::string(h);
  // The password database is asked only when HOME is unset or empty. getpwuid returns storage that
  // a later call may overwrite, hence the copy.
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir != '\0') {
    return std::string(pw->pw_dir);
  }
  return std::nullopt;
}

std::optional<std::string> userConfigDir() {
  switch (kBuiltPlatform) {
    case Platform::Darwin: {
      auto home = homeDir();
      if (!home) return std::nullopt;
      return *home + "/Library/Application Support";
    }
    case Platform::Linux:
    case Platform::Windows: return xdgConfigHome();
  }
  std::abort();  // every platform is handled above
}

void openBrowser(const std::string& url) {
  const char* opener = nullptr;
  switch (kBuiltPlatform) {
    case Platform::Darwin: opener = "open"; break;
    case Platform::Linux:
    case Platform::Windows: opener = "xdg-open"; break;
  }
  (void)startDetached(opener, {url});
}

std::string selfExePath() {
#if defined(__APPLE__)
  char buf[PATH_MAX];
  uint32_t size = sizeof buf;
  // A nonzero result means the path does not fit in buf.
  if (_NSGetExecutablePath(buf, &size) != 0) return "";
  return buf;
#else
  // getauxval gives the address of the path as an integer, by its contract.
  const char* p = reinterpret_cast<const char*>(getauxval(AT_EXECFN));  // NOLINT(performance-no-int-to-ptr)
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
  // One byte less is offered than buf holds, so the zeroed last byte still ends a name that was
  // cut off.
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::optional<std::string> trustedCertificates() {
  auto usable = [](const std::string& path) {
    std::error_code ec;
    // On failure file_size returns the largest value, which passes the > 0 test, so ec must be
    // checked after it.
    return std::filesystem::is_regular_file(path, ec) && std::filesystem::file_size(path, ec) > 0 && !ec &&
           ::access(path.c_str(), R_OK) == 0;
  };
  if (const char* named = std::getenv("SSL_CERT_FILE"); named != nullptr && *named != '\0') {
    if (usable(named)) return std::string(named);
    return std::nullopt;
  }
  for (const char* place : kTrustedCertificatePlaces) {
    if (usable(place)) return std::string(place);
  }
  return std::nullopt;
}

}  // namespace util
