// FFmpeg's "-sources" listings and ALSA's card list (the first input byte
// picks v4l2 or ALSA and which video nodes say they cannot capture; for
// ALSA a card list follows the listing after a 0xff byte): every offered
// device is one that FFmpeg listed, cameras are video nodes in the order of
// their numbers, and ALSA offers "default" first and never "null".

#include <map>
#include <set>

#include "fuzz_check.h"
#include "media/device_list.h"
#include "util/text.h"

namespace {

// The number of a video node, as the listing orders them.
long long number(const std::string& id) {
  const std::string digits = id.substr(std::string("/dev/video").size());
  long long n = 0;
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return -1;
  return util::parseInt64(digits, &n) ? n : -1;  // too large for a number: unnumbered
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Pieces in(data, size);
  const std::uint8_t pick = in.byte();
  const std::string listing = in.text();
  const std::string cards = in.text();

  const auto listed = media::parseSources(listing);
  std::set<std::string> names;
  for (const auto& s : listed) {
    FUZZ_CHECK(!s.name.empty() && s.name.find_first_of(" \t\r\n") == std::string::npos);
    FUZZ_CHECK(listing.find(s.name + " [" + s.description + "]") != std::string::npos);
    names.insert(s.name);
  }

  const auto cardNames = media::parseAlsaCards(cards);
  for (const auto& [id, name] : cardNames) {
    FUZZ_CHECK(!id.empty() && id.find_first_of(" \t\r\n]") == std::string::npos);
    FUZZ_CHECK(cards.find(name) != std::string::npos && name.find('\n') == std::string::npos);
  }

  if ((pick & 1) == 0) {
    // Some nodes cannot be asked, others say whether they can capture.
    auto canCapture = [pick](const std::string& path) -> std::optional<bool> {
      if (path.size() % 3 == 0) return std::nullopt;
      return ((path.size() + pick) & 2) == 0;
    };
    const auto cams = media::v4l2Cameras(listed, canCapture);
    long long last = -1;
    bool unnumbered = false;
    for (const auto& c : cams) {
      FUZZ_CHECK(names.count(c.ID) == 1);
      FUZZ_CHECK(c.ID.rfind("/dev/video", 0) == 0);
      FUZZ_CHECK(canCapture(c.ID) != false);
      FUZZ_CHECK(!c.Name.empty() && c.index.empty());
      const long long n = number(c.ID);
      if (n < 0) {
        unnumbered = true;
      } else {
        FUZZ_CHECK(!unnumbered && n >= last);  // numbered nodes first, in order
        last = n;
      }
    }
  } else {
    const auto mics = media::alsaInputs(listed, cardNames);
    std::set<std::string> ids;
    for (std::size_t i = 0; i < mics.size(); i++) {
      const auto& m = mics[i];
      FUZZ_CHECK(names.count(m.ID) == 1);
      FUZZ_CHECK(ids.insert(m.ID).second);
      FUZZ_CHECK(m.ID != "null" && !m.Name.empty() && m.index.empty());
      const bool card = m.ID.rfind("hw:CARD=", 0) == 0 || m.ID.rfind("plughw:CARD=", 0) == 0;
      // Only the first entry may be the default device.
      FUZZ_CHECK(card || i == 0);
    }
  }
  return 0;
}
