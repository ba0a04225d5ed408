// The avfoundation device listing: every listed device keeps its listing
// number and an identifier made from it, and nothing is listed from a line
// that is not in the input.

#include "fuzz_check.h"
#include "media/device_list.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::asText(data, size);
  const app::Devices d = media::parseAVFoundation(text);
  // Each device comes from a line of its own.
  std::size_t lines = 1;
  for (char c : text) lines += c == '\n';
  FUZZ_CHECK(d.Video.size() + d.Audio.size() <= lines);
  for (const auto* list : {&d.Video, &d.Audio}) {
    for (const auto& dev : *list) {
      FUZZ_CHECK(!dev.index.empty());
      FUZZ_CHECK(dev.ID == media::avfID(dev.index, dev.Name));
      FUZZ_CHECK(!dev.ID.empty());
      FUZZ_CHECK(text.find(dev.index) != std::string_view::npos);
      FUZZ_CHECK(text.find(dev.Name) != std::string_view::npos);
      FUZZ_CHECK(dev.Name.find('\n') == std::string::npos && dev.ID.find('\n') == std::string::npos);
    }
  }
  // The migration only ever picks listed identifiers or keeps the choice.
  if (!d.Video.empty()) {
    auto [cam, mic] = media::migrateAVF(util::Platform::Darwin, d.Video, d.Audio, d.Video[0].index, "x");
    FUZZ_CHECK(mic == "x");
    bool listed = cam == d.Video[0].index;
    for (const auto& dev : d.Video) listed = listed || dev.ID == cam;
    FUZZ_CHECK(listed);
  }
  return 0;
}
