// The camera mode listings, all three forms (the first input byte picks one:
// bit 1 set the v4l2 listing, else bit 0 dshow or avfoundation): every mode
// read is usable on a command line, and the choice is always one of the
// modes read.

#include <cmath>

#include "fuzz_check.h"
#include "media/modes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool v4l2 = (data[0] & 2) != 0;
  const bool dshow = !v4l2 && (data[0] & 1) != 0;
  const util::Platform platform = v4l2    ? util::Platform::Linux
                                  : dshow ? util::Platform::Windows
                                          : util::Platform::Darwin;
  const std::string_view text = fuzz::asText(data + 1, size - 1);
  const std::vector<media::camMode> modes = v4l2    ? media::parseV4L2Modes(text)
                                            : dshow ? media::parseDshowModes(text)
                                                    : media::parseAVFModes(text);

  std::size_t sizes = 0;
  for (char c : text) sizes += c == 'x';
  FUZZ_CHECK(modes.size() <= sizes);
  for (const auto& m : modes) {
    FUZZ_CHECK(m.W > 0 && m.H > 0);
    FUZZ_CHECK(std::isfinite(m.FPS) && m.FPS > 0);
    FUZZ_CHECK(!m.FPSText.empty());
    // Each is one word of the listing.
    for (const auto* word : {&m.FPSText, &m.Codec, &m.PixFmt}) {
      FUZZ_CHECK(word->find_first_of(" \t\r\n") == std::string::npos);
    }
    // Duplicates are told apart by the numbers as listed ("0640" is not
    // "640", a dshow rate brought down to 30 keeps its listed one), so equal
    // modes may appear; the choice below takes the first of them.
    if (!dshow && !v4l2) FUZZ_CHECK(m.Codec.empty() && m.PixFmt.empty());
    // A v4l2 mode has exactly one format, which FFmpeg can name, and the
    // rate that the listing does not give.
    if (v4l2) {
      FUZZ_CHECK(m.Codec.empty() != m.PixFmt.empty());
      FUZZ_CHECK(m.Codec != "Unsupported" && m.PixFmt != "Unsupported");
      FUZZ_CHECK(m.FPSText == "30");
    }
    const auto args = media::modeArgs(platform, m);
    FUZZ_CHECK(args.size() >= 4);
    if (v4l2) FUZZ_CHECK(args.size() == 6 && args[0] == "-input_format" && args[1] == m.Codec + m.PixFmt);
    FUZZ_CHECK(args[args.size() - 4] == "-video_size");
    FUZZ_CHECK(args[args.size() - 3] == std::to_string(m.W) + "x" + std::to_string(m.H));
    FUZZ_CHECK(args[args.size() - 2] == "-framerate" && args.back() == m.FPSText);
  }

  for (std::int64_t target : {240, 480, 720, 1080, 2160}) {
    auto [chosen, found] = v4l2 ? media::chooseV4L2Mode(modes, target) : media::chooseMode(modes, target);
    FUZZ_CHECK(found == !modes.empty());
    if (!found) continue;
    bool listed = false;
    for (const auto& m : modes) {
      listed = listed || (m.W == chosen.W && m.H == chosen.H && m.FPSText == chosen.FPSText &&
                          m.Codec == chosen.Codec && m.PixFmt == chosen.PixFmt);
      // No listed size fits the target better than the chosen one.
      if (v4l2 && m.H >= target) FUZZ_CHECK(chosen.H >= target && chosen.H <= m.H);
    }
    FUZZ_CHECK(listed);
  }
  return 0;
}
