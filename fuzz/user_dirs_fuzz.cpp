// The user's folder list (user-dirs.dirs): a folder read from it is always an
// absolute path on one line, and reading is the same with other lines
// around it.

#include "app/backup_folder.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::asText(data, size);
  const auto dir = app::parseUserDirs(text, "XDG_VIDEOS_DIR", "/home/fuzz");
  if (dir) {
    FUZZ_CHECK(!dir->empty() && (*dir)[0] == '/');
    FUZZ_CHECK(dir->find('\n') == std::string::npos);
  }
  // Lines for other keys and comments change nothing.
  const std::string around = "XDG_MUSIC_DIR=\"$HOME/Music\"\n# XDG_VIDEOS_DIR=\"/x\"\n" + std::string(text);
  FUZZ_CHECK(app::parseUserDirs(around, "XDG_VIDEOS_DIR", "/home/fuzz") == dir);
  return 0;
}
