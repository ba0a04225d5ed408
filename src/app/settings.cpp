/*
 * Converts the settings to and from JSON text and replaces the settings file on disk. encodeConfig
 * and decodeConfig name the same nine keys, so a new saved field needs a line in both.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "app/app.h"
#include "app/config.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/text.h"

namespace app {

std::string encodeConfig(const Config& cfg) {
  util::JsonWriter w(1);
  w.beginObject();
  w.key("server").value(cfg.Server);
  w.key("token").value(cfg.Token);
  w.key("name").value(cfg.Name);
  w.key("cam").value(cfg.Cam);
  w.key("mic").value(cfg.Mic);
  w.key("quality").value(cfg.Quality);
  w.key("backup").value(cfg.Backup);
  w.key("extra").value(cfg.Extra);
  w.key("adapt").value(cfg.Adapt);
  w.endObject();
  return w.str();
}

void decodeConfig(std::string_view text, Config& cfg) {
  auto parsed = util::parseJsonDocument(text);
  if (!parsed) return;
  util::JsonBinder b(*parsed);
  b.bind("server", cfg.Server);
  b.bind("token", cfg.Token);
  b.bind("name", cfg.Name);
  b.bind("cam", cfg.Cam);
  b.bind("mic", cfg.Mic);
  b.bind("quality", cfg.Quality);
  b.bind("backup", cfg.Backup);
  b.bind("extra", cfg.Extra);
  b.bind("adapt", cfg.Adapt);
}

util::Status App::saveLocked() {
  // The temporary file lies in the same folder, so the rename stays within one file system and
  // swaps the file in one step: a failed write leaves the old settings whole.
  const std::string tmp = dir + "/config.json.tmp";
  const std::string file = dir + "/config.json";
  // Mode 0600, as the text holds the token.
  util::Status err = util::writeNewFile(tmp, encodeConfig(cfg), 0600);
  if (!err && std::rename(tmp.c_str(), file.c_str()) != 0) {
    err = util::Error("rename " + file + ": " + util::toLower(std::strerror(errno)));
  }
  // The result is ignored so that the first error is the one returned.
  if (err) (void)::unlink(tmp.c_str());
  return err;
}

}  // namespace app
