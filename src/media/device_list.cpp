#include "media/device_list.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>

#include "app/app.h"
#include "media/patterns.h"
#include "util/fd.h"
#include "util/fs.h"
#include "util/platform.h"
#include "util/process.h"
#include "util/regex.h"
#include "util/text.h"

#if defined(__linux__)
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#endif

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
  // FFmpeg's "-sources" entries: "* name [description] (media types)"; the
  // media types are missing before FFmpeg 5.
  re2::RE2 source{R"(^[* ] (\S+) \[(.*)\](?: \([^()]*\))?\s*$)", latin1()};
  // An ALSA plugin name bound to a card: "plughw:CARD=C920,DEV=0".
  re2::RE2 cardAlias{R"(^(\w+):CARD=([^,]+)(?:,DEV=(\d+))?$)", latin1()};
  // A card in /proc/asound/cards: " 1 [C920           ]: USB-Audio - HD Pro Webcam C920".
  re2::RE2 alsaCard{R"(^\s*\d+\s+\[([^\]\s]+)\s*\]: \S+ - (.*?)\s*$)", latin1()};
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

// The number of a video node ("/dev/video10" gives 10), for ordering; a node
// without one (or with one too large to read) has none.
std::optional<long long> nodeNumber(const std::string& path) {
  const std::string_view digits = std::string_view(path).substr(std::string_view("/dev/video").size());
  long long n = 0;
  const bool plain = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  if (!plain || !util::parseInt64(digits, &n)) return std::nullopt;
  return n;
}

// Devices that would look alike get their identifier added to the name.
void distinctNames(std::vector<Device>& list) {
  std::map<std::string, int> count;
  for (const Device& d : list) count[d.Name]++;
  for (Device& d : list) {
    if (count[d.Name] > 1) d.Name += " (" + d.ID + ")";
  }
}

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

const DeviceProbes& systemProbes() {
  static const DeviceProbes* p = new DeviceProbes{v4l2CanCapture, alsaCards};
  return *p;
}

std::optional<bool> v4l2CanCapture(const std::string& path) {
#if defined(__linux__)
  util::Fd fd(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  v4l2_capability cap{};
  int rc;
  while ((rc = ::ioctl(fd.get(), VIDIOC_QUERYCAP, &cap)) < 0 && errno == EINTR) {
  }
  fd.reset();
  if (rc < 0) return std::nullopt;
  // The node's own capabilities when the driver reports them apart from the
  // whole device's (a webcam's metadata node shares the device with its
  // capture node).
  const std::uint32_t caps =
      (cap.capabilities & V4L2_CAP_DEVICE_CAPS) != 0 ? cap.device_caps : cap.capabilities;
  return (caps & V4L2_CAP_VIDEO_CAPTURE) != 0;
#else
  (void)path;
  return std::nullopt;
#endif
}

std::string alsaCards() { return util::readFile("/proc/asound/cards").value_or(""); }

Devices listDevices(const std::string& ffmpeg, util::Platform platform, const DeviceProbes& probes) {
  Devices d;
  if (!ffmpeg.empty()) {
    util::RunOptions opts;
    opts.timeout = kListLimit;
    switch (platform) {
      case util::Platform::Darwin:
      case util::Platform::Windows: {
        const util::RunResult r =
            util::runCollect(ffmpeg,
                             {"-hide_banner", "-f", "avfoundation", "-list_devices", "true", "-i", ""}, opts)
                .valueOr({});
        d = parseAVFoundation(r.output);
        break;
      }
      case util::Platform::Linux: {
        // The listing is printed on standard output; standard error carries
        // only FFmpeg's complaints.
        opts.mergeStderr = false;
        const util::RunResult cams =
            util::runCollect(ffmpeg, {"-hide_banner", "-sources", "v4l2"}, opts).valueOr({});
        d.Video = v4l2Cameras(parseSources(cams.output), probes.canCapture);
        const util::RunResult mics =
            util::runCollect(ffmpeg, {"-hide_banner", "-sources", "alsa"}, opts).valueOr({});
        d.Audio = alsaInputs(parseSources(mics.output), parseAlsaCards(probes.alsaCards()));
        break;
      }
    }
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

    util::RePiece line = util::rePiece(raw);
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

std::vector<ListedSource> parseSources(std::string_view text) {
  std::vector<ListedSource> out;
  eachLine(
      text,
      [&](std::string_view line) {
        ListedSource s;
        if (!re2::RE2::FullMatch(util::rePiece(line), patterns().source, &s.name, &s.description)) return;
        out.push_back(std::move(s));
      },
      kMaxLine);
  return out;
}

std::vector<Device> v4l2Cameras(const std::vector<ListedSource>& listed,
                                const std::function<std::optional<bool>(const std::string&)>& canCapture) {
  std::vector<Device> out;
  for (const ListedSource& s : listed) {
    // FFmpeg also lists radio, vbi and sub-device nodes.
    if (!util::startsWith(s.name, "/dev/video")) continue;
    // A webcam's metadata node carries the camera's name but no picture.
    if (canCapture && canCapture(s.name) == false) continue;
    out.push_back(Device{s.name, s.description.empty() ? s.name : s.description, ""});
  }
  // FFmpeg lists the nodes in directory order; numbered nodes come first, by
  // number, then the others by name.
  std::stable_sort(out.begin(), out.end(), [](const Device& a, const Device& b) {
    const std::optional<long long> na = nodeNumber(a.ID), nb = nodeNumber(b.ID);
    if (na.has_value() != nb.has_value()) return na.has_value();
    return na != nb ? na < nb : a.ID < b.ID;
  });
  distinctNames(out);
  return out;
}

namespace {

// ALSA describes its default device as an output ("Default ALSA Output
// (currently PipeWire Media Server)"); in a list of sound inputs it reads as
// one ("Default sound input (currently PipeWire Media Server)").
std::string defaultInputName(const std::string& description) {
  constexpr std::string_view kOutput = "Default ALSA Output";
  if (!util::startsWith(description, kOutput)) return description;
  return "Default sound input" + description.substr(kOutput.size());
}

}  // namespace

std::vector<Device> alsaInputs(const std::vector<ListedSource>& listed,
                               const std::map<std::string, std::string>& cards) {
  // One capture device of a card, under its best plugin name.
  struct CardDevice {
    std::string card, dev, id;
    bool plug = false;
  };
  std::optional<Device> byDefault;
  std::vector<CardDevice> found;
  for (const ListedSource& s : listed) {
    if (s.name == "default") {
      if (!byDefault)
        byDefault = Device{s.name, s.description.empty() ? s.name : defaultInputName(s.description), ""};
      continue;
    }
    // "hw:" and "plughw:" stand for the card's real devices (FFmpeg lists
    // only those that record); "sysdefault:", "front:", "dsnoop:" and the
    // like repeat them, and "null", "pulse", "pipewire" and the rate or
    // channel plugins are no devices of their own.
    std::string plugin, card, dev;
    if (!re2::RE2::FullMatch(util::rePiece(s.name), patterns().cardAlias, &plugin, &card, &dev)) continue;
    if (plugin != "hw" && plugin != "plughw") continue;
    if (dev.empty()) dev.push_back('0');  // a card-level name stands for its first device
    auto it = std::find_if(found.begin(), found.end(),
                           [&](const CardDevice& c) { return c.card == card && c.dev == dev; });
    const bool plug = plugin == "plughw";
    if (it == found.end()) {
      found.push_back(CardDevice{card, dev, s.name, plug});
    } else if (plug && !it->plug) {
      // With its conversions the device takes the rate and channels asked.
      it->id = s.name;
      it->plug = true;
    }
  }
  std::vector<Device> out;
  if (byDefault) out.push_back(*byDefault);
  for (const CardDevice& c : found) {
    const auto name = cards.find(c.card);
    std::string shown = name != cards.end() && !name->second.empty() ? name->second : c.card;
    if (c.dev != "0") shown += " (device " + c.dev + ")";
    out.push_back(Device{c.id, shown, ""});
  }
  distinctNames(out);
  return out;
}

std::map<std::string, std::string> parseAlsaCards(std::string_view text) {
  std::map<std::string, std::string> out;
  eachLine(
      text,
      [&](std::string_view line) {
        std::string id, name;
        if (re2::RE2::FullMatch(util::rePiece(line), patterns().alsaCard, &id, &name)) out.emplace(id, name);
      },
      kMaxLine);
  return out;
}

std::string avfID(const std::string& index, const std::string& name) {
  if (name.empty() || util::contains(name, ":")) return index;
  if (name[0] >= '0' && name[0] <= '9') return index;
  return name;
}

std::pair<std::string, std::string> migrateAVF(util::Platform platform, const std::vector<Device>& video,
                                               const std::vector<Device>& audio, const std::string& cam,
                                               const std::string& mic) {
  switch (platform) {
    case util::Platform::Darwin: return {migrateOne(cam, video), migrateOne(mic, audio)};
    case util::Platform::Linux:
    case util::Platform::Windows: return {cam, mic};
  }
  std::abort();  // every platform is handled above
}

void Rescan(app::App& a) {
  auto fresh = std::make_shared<const Devices>(listDevices(a.ffmpeg, a.platform));
  util::MutexLock l(a.mu);
  a.devices = fresh;
  a.modes.reset();
  auto [cam, mic] = migrateAVF(a.platform, fresh->Video, fresh->Audio, a.cfg.Cam, a.cfg.Mic);
  a.cfg.Cam = cam;
  a.cfg.Mic = mic;
}

}  // namespace media
