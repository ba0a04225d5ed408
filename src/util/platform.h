#pragma once
// Operating-system specifics, in one place.

#include <optional>
#include <string>
#include <string_view>

namespace util {

// The name of the system this program was built for, handed to operations
// whose behaviour depends on the operating system: "darwin" on macOS,
// "linux" elsewhere.
#if defined(__APPLE__)
inline constexpr const char* kBuiltPlatform = "darwin";
#else
inline constexpr const char* kBuiltPlatform = "linux";
#endif

// The environment variable that may name the platform in place of the
// built-in one, so that tests on one system can take the other's paths.
inline constexpr const char* kPlatformVariable = "BRENVOLA_PLATFORM";

// The platform name of this process: the value of BRENVOLA_PLATFORM when it
// is "darwin" or "linux", else kBuiltPlatform. The variable is read at the
// first call only (main makes it early); later calls give the same answer.
const std::string& platform();

// The user's home folder, or nullopt when none is known.
std::optional<std::string> homeDir();
// The per-user configuration folder: "Library/Application Support" in the
// home folder on macOS; $XDG_CONFIG_HOME or "~/.config" elsewhere. nullopt
// when it cannot be determined.
std::optional<std::string> userConfigDir();
// Shows an address in the default browser (`open` on macOS, `xdg-open`
// elsewhere), started as a child process that holds none of our descriptors
// and is reaped in the background; not waited for, a failure is ignored.
void openBrowser(const std::string& url);
// The path of this program's executable as handed to the process at start
// (links not resolved; may be relative); "" when unknown.
std::string selfExePath();
// The working directory at process start; "" when it cannot be determined.
// Call once early in main (later calls give the first answer).
std::string startDir();
// The computer's host name; "" when it cannot be read.
std::string hostName();

// The folder for the user's videos: "Movies" in the home folder on
// "darwin"; elsewhere XDG_VIDEOS_DIR of user-dirs.dirs in the configuration
// folder, else "Videos" in the home folder. An unknown home folder counts as
// empty (the path is then relative).
std::string videosDir(const std::string& platform);
// The folder that a user-dirs.dirs text gives for `key` (such as
// "XDG_VIDEOS_DIR"): the last assignment wins; a value in double quotes takes
// backslash escapes, one in single quotes is literal, and a leading $HOME or
// ${HOME} outside single quotes becomes `home`. nullopt when the key is not
// assigned or its value is not an absolute path.
std::optional<std::string> parseUserDirs(std::string_view text, std::string_view key, std::string_view home);

// Asks a video device node (VIDIOC_QUERYCAP) whether it can capture a
// picture: true or false as its capabilities say, nullopt when it cannot be
// opened or asked (and always off Linux).
std::optional<bool> v4l2CanCapture(const std::string& path);
// The text of /proc/asound/cards (ALSA's sound cards); "" when there is none.
std::string alsaCards();

}  // namespace util
