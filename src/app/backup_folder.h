#pragma once
// The folder of the backup recordings, in the user's videos folder.

#include <optional>
#include <string>
#include <string_view>

#include "util/platform.h"

namespace app {

// The folder for the user's videos: "Movies" in the home folder on Darwin;
// elsewhere XDG_VIDEOS_DIR of user-dirs.dirs in util::xdgConfigHome, else
// "Videos" in the home folder. An unknown home folder counts as empty (the
// path is then relative).
std::string videosDir(util::Platform platform);
// The folder that a user-dirs.dirs text gives for `key` (such as
// "XDG_VIDEOS_DIR"): the last assignment wins; a value in double quotes takes
// backslash escapes, one in single quotes is literal, and a leading $HOME or
// ${HOME} outside single quotes becomes `home`. nullopt when the key is not
// assigned or its value is not an absolute path.
std::optional<std::string> parseUserDirs(std::string_view text, std::string_view key, std::string_view home);

// The folder of the backup recordings: "brenvola" in videosDir.
std::string backupFolder(util::Platform platform);

}  // namespace app
