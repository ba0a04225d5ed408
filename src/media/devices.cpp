#include "media/devices.h"

#include <re2/re2.h>

#include <algorithm>
#include <memory>

#include "app/app.h"
#include "media/patterns.h"
#include "util/platform.h"
#include "util/process.h"
#include "util/text.h"

namespace media {

using app::Device;
using app::Devices;
namespace {

// The avfoundation listing and, for the dshow listing that start-up prepares
// for, its three forms. FFmpeg output is read byte for byte (Latin-1), so an
// invalid UTF-8 sequence in a device name cannot hide a match.
struct DevicePatterns {
  re2::RE2 tag{R"(^\[[^\]]*\]\s?)", latin1()};
  re2::RE2 device{R"(\[(\d+)\]\s+(.+?)\s*$)", latin1()};
  re2::RE2 dshowDevice{R"re("([^"]+)"\s+\((video|audio|none)\))re", latin1()};
  re2::RE2 dshowName{R"re(^\s*"([^"]+)"\s*$)re", latin1()};
  re2::RE2 dshowAltName{R"re(Alternative name\s+"([^"]+)")re", latin1()};
};

const DevicePatterns& patterns() {
  static const DevicePatterns* p = new DevicePatterns();
  return *p;
}

// Compiled while the program starts, not at the first listing.
[[maybe_unused]] const DevicePatterns& kCompiledAtStart = patterns();

constexpr size_t kMaxLine = 64 * 1024;
constexpr std::chrono::milliseconds kListLimit{10'000};

Device fixed(const char* id, const char* name) { return Device{id, name, ""}; }

// The stored choice with a numeric index turned into the identifier of the
// listed device with that index.
std::string migrateOne(const std::string& choice, const std::vector<Device>& list) {
  if (choice.empty() ||
      !std::all_of(choice.begin(), choice.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return choice;
  }
  for (const Device& d : list) {
    if (d.index == choice) return d.ID;
  }
  return choice;
}

}  // namespace

Devices listDevices(const std::string& ffmpeg) {
  Devices d;
  if (!ffmpeg.empty()) {
    util::RunOptions opts;
    opts.timeout = kListLimit;
    const util::RunResult r = util::runCollect(
        ffmpeg, {"-hide_banner", "-f", "avfoundation", "-list_devices", "true", "-i", ""}, opts);
    d = parseAVFoundation(r.output);
    // "none" means no device in the capture input; such a name cannot be
    // chosen.
    auto isNone = [](const Device& dev) { return dev.ID == "none"; };
    std::erase_if(d.Video, isNone);
    std::erase_if(d.Audio, isNone);
  }
  d.Video.push_back(fixed("test", "Test picture (no camera needed)"));
  d.Audio.push_back(fixed("test", "Test tone"));
  d.Audio.push_back(fixed("", "No sound"));
  return d;
}

Devices parseAVFoundation(std::string_view text) {
  const DevicePatterns& re = patterns();
  Devices d;
  enum class Section { None, Video, Audio } section = Section::None;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    const bool last = nl == std::string_view::npos;
    if (last) nl = text.size();
    std::string_view raw = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    if (raw.size() > kMaxLine) break;

    re2::StringPiece line(raw.data(), raw.size());
    re2::RE2::Consume(&line, re.tag);  // FFmpeg's log tag, once
    const std::string_view rest(line.data(), line.size());
    if (util::contains(rest, "AVFoundation video devices")) {
      section = Section::Video;
      continue;
    }
    if (util::contains(rest, "AVFoundation audio devices")) {
      section = Section::Audio;
      continue;
    }
    std::string index, name;
    if (!re2::RE2::PartialMatch(line, re.device, &index, &name)) continue;
    if (!util::startsWith(util::trimUnicodeSpace(rest), "[") || section == Section::None) continue;
    if (section == Section::Audio) {
      d.Audio.push_back(Device{avfID(index, name), name, index});
    } else if (!util::startsWith(name, "Capture screen")) {
      d.Video.push_back(Device{avfID(index, name), name, index});
    }
  }
  return d;
}

std::string avfID(const std::string& index, const std::string& name) {
  if (name.empty() || util::contains(name, ":")) return index;
  if (name[0] >= '0' && name[0] <= '9') return index;
  return name;
}

std::pair<std::string, std::string> migrateAVF(const std::string& platform, const std::vector<Device>& video,
                                               const std::vector<Device>& audio, const std::string& cam,
                                               const std::string& mic) {
  if (platform != "darwin") return {cam, mic};
  return {migrateOne(cam, video), migrateOne(mic, audio)};
}

void Rescan(app::App& a) {
  auto fresh = std::make_shared<const Devices>(listDevices(a.ffmpeg));
  util::MutexLock l(a.mu);
  a.devices = fresh;
  a.modes.reset();
  auto [cam, mic] = migrateAVF(util::kPlatform, fresh->Video, fresh->Audio, a.cfg.Cam, a.cfg.Mic);
  a.cfg.Cam = cam;
  a.cfg.Mic = mic;
}

}  // namespace media
