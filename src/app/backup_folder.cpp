#include "app/backup_folder.h"

#include <cstdlib>
#include <filesystem>

#include "util/fs.h"
#include "util/text.h"

namespace app {
namespace {

// The value of one shell word as user-dirs.dirs writes it, with a leading
// $HOME or ${HOME} (outside single quotes) replaced by `home`; nullopt when
// the word is malformed, or when it needs the home folder and there is none.
std::optional<std::string> userDirValue(std::string_view word, std::string_view home) {
  std::string out;
  bool usesHome = false;
  auto takeHome = [&](std::string_view& rest, char end) {
    for (std::string_view var : {"${HOME}", "$HOME"}) {
      if (!util::startsWith(rest, var)) continue;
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
  const std::string_view tail = util::trimSpace(word);
  if (!tail.empty() && tail[0] != '#') return std::nullopt;
  if (usesHome && home.empty()) return std::nullopt;
  return out;
}

}  // namespace

std::string videosDir(util::Platform platform) {
  const std::string home = util::homeDir().value_or("");
  switch (platform) {
    case util::Platform::Darwin: return (std::filesystem::path(home) / "Movies").string();
    case util::Platform::Linux:
    case util::Platform::Windows:
      if (auto config = util::xdgConfigHome()) {
        if (auto text = util::readFile(*config + "/user-dirs.dirs")) {
          if (auto dir = parseUserDirs(*text, "XDG_VIDEOS_DIR", home)) return *dir;
        }
      }
      return (std::filesystem::path(home) / "Videos").string();
  }
  std::abort();  // every platform is handled above
}

std::optional<std::string> parseUserDirs(std::string_view text, std::string_view key, std::string_view home) {
  std::optional<std::string> found;
  for (const std::string& raw : util::split(text, '\n')) {
    std::string_view line = util::trimSpace(raw);
    if (!util::startsWith(line, key) || line.size() == key.size() || line[key.size()] != '=') continue;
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

std::string backupFolder(util::Platform platform) {
  return (std::filesystem::path(videosDir(platform)) / "brenvola").string();
}

}  // namespace app
