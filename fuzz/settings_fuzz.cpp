// The settings-file reader. Two halves of the input: the first makes a
// Config whose saved form must read back with every key intact, also with
// white space after it in the file, while anything else after it makes the
// file change nothing; the second is read as a settings file over that
// Config, where reading the same text again changes nothing more.

#include "app/config.h"
#include "fuzz_check.h"

namespace {

bool same(const app::Config& a, const app::Config& b) {
  return a.Server == b.Server && a.Token == b.Token && a.Name == b.Name && a.Cam == b.Cam && a.Mic == b.Mic &&
         a.Quality == b.Quality && a.Backup == b.Backup && a.Extra == b.Extra && a.Adapt == b.Adapt;
}

// Text that the JSON writer keeps as it is (invalid UTF-8 is repaired on
// reading, so only valid text can come back unchanged).
std::string field(fuzz::Pieces& in) {
  std::string s = in.text();
  return fuzz::validUtf8(s) ? s : std::string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Pieces in(data, size);
  app::Config cfg;
  const std::uint8_t flags = in.byte();
  cfg.Backup = (flags & 1) != 0;
  cfg.Extra = (flags & 2) != 0;
  cfg.Adapt = (flags & 4) != 0;
  cfg.Server = field(in);
  cfg.Token = field(in);
  cfg.Name = field(in);
  cfg.Cam = field(in);
  cfg.Mic = field(in);
  cfg.Quality = field(in);
  const std::string file = app::encodeConfig(cfg);
  FUZZ_CHECK(file.empty() || file.back() != '\n');

  app::Config back;
  back.Backup = !cfg.Backup;
  back.Extra = !cfg.Extra;
  back.Adapt = !cfg.Adapt;
  app::decodeConfig(file, back);
  FUZZ_CHECK(same(back, cfg));

  const std::string tail = in.text();
  app::Config withTail;
  app::decodeConfig(file + tail, withTail);
  const bool blank = tail.find_first_not_of(" \t\r\n") == std::string::npos;
  FUZZ_CHECK(same(withTail, blank ? cfg : app::Config{}));

  // The rest of the input as a settings file read over the Config.
  const std::string_view text = in.remaining();
  app::Config once = cfg;
  app::decodeConfig(text, once);
  app::Config twice = once;
  app::decodeConfig(text, twice);
  FUZZ_CHECK(same(once, twice));
  // Whatever was read is saved and read back unchanged when it is valid text.
  if (fuzz::validUtf8(once.Server) && fuzz::validUtf8(once.Token) && fuzz::validUtf8(once.Name) &&
      fuzz::validUtf8(once.Cam) && fuzz::validUtf8(once.Mic) && fuzz::validUtf8(once.Quality)) {
    app::Config again;
    app::decodeConfig(app::encodeConfig(once), again);
    FUZZ_CHECK(same(again, once));
  }
  return 0;
}
