#pragma once
// Operating-system specifics, in one place.

#include <optional>
#include <string>

namespace util {

// The platform name handed to operations whose behaviour depends on the
// operating system. The encoder is a macOS program and always says "darwin",
// on every host.
inline constexpr const char* kPlatform = "darwin";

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

}  // namespace util
