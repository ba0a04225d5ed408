#pragma once
// Capture devices: the avfoundation listing (macOS), the v4l2 and ALSA
// listings (Linux), the fixed test entries, and the migration of stored
// numeric choices.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app.h"
#include "app/devices.h"
#include "util/platform.h"

namespace media {

// What the Linux listing asks the system besides FFmpeg.
struct DeviceProbes {
  // Whether a video node can capture a picture; nullopt when it cannot be
  // asked.
  std::function<std::optional<bool>(const std::string& path)> canCapture;
  // The text of ALSA's card list (/proc/asound/cards); "" when there is none.
  std::function<std::string()> alsaCards;
};
// The system's own: v4l2CanCapture and alsaCards.
const DeviceProbes& systemProbes();
// Asks a video device node (VIDIOC_QUERYCAP) whether it can capture a
// picture: true or false as its capabilities say, nullopt when it cannot be
// opened or asked (and always off Linux).
std::optional<bool> v4l2CanCapture(const std::string& path);
// The text of /proc/asound/cards (ALSA's sound cards); "" when there is none.
std::string alsaCards();

// Lists the devices through FFmpeg and appends the fixed entries. On Linux
// the cameras come from "-sources v4l2" and the sound inputs from "-sources
// alsa"; on Darwin and Windows both come from the avfoundation listing.
// Nothing is run for an empty path; each run is killed after 10 s. Never
// fails: whatever could be read is listed. A device whose identifier would
// be "none" (the capture input's word for no device) is left out.
app::Devices listDevices(const std::string& ffmpeg, util::Platform platform,
                         const DeviceProbes& probes = systemProbes());
// Reads an avfoundation device listing (output and error together); listed
// devices only, in listing order. A line over 64 KiB ends the reading.
app::Devices parseAVFoundation(std::string_view text);

// One entry of FFmpeg's "-sources" listing ("* default [Default ALSA Output]
// (none)", where "*" marks the default device): the name that FFmpeg takes
// after "-i" and the description in brackets.
struct ListedSource {
  std::string name;
  std::string description;
};
// Reads a "-sources" listing; entries in listing order. Lines of another
// form are skipped; a line over 64 KiB ends the reading.
std::vector<ListedSource> parseSources(std::string_view text);
// The cameras among the entries of "-sources v4l2": the /dev/video nodes
// that do not say they cannot capture a picture (a node that cannot be asked
// stays), in the order of their numbers, named by their description. The
// node is the identifier; `index` stays empty.
std::vector<app::Device> v4l2Cameras(
    const std::vector<ListedSource>& listed,
    const std::function<std::optional<bool>(const std::string&)>& canCapture);
// The sound inputs among the entries of "-sources alsa": "default" first
// when it is listed (a leading "Default ALSA Output" of its description read
// as "Default sound input"), then one entry per capture device of a card (its
// "plughw:" name, else its "hw:" name), named after the card (`cards`: card
// identifier to name, the identifier itself when missing). The other plugin
// names of a card, the sound servers' own names and "null" are left out.
std::vector<app::Device> alsaInputs(const std::vector<ListedSource>& listed,
                                    const std::map<std::string, std::string>& cards);
// Card identifier to card name, from the text of /proc/asound/cards
// (" 1 [C920           ]: USB-Audio - HD Pro Webcam C920").
std::map<std::string, std::string> parseAlsaCards(std::string_view text);

// The identifier of a listed device: its index when the name is empty,
// holds ":" or begins with a digit, else the name.
std::string avfID(const std::string& index, const std::string& name);
// Turns stored numeric choices into the identifiers of the listed devices
// with those indexes (on Darwin only); other choices come back unchanged.
std::pair<std::string, std::string> migrateAVF(util::Platform platform, const std::vector<app::Device>& video,
                                               const std::vector<app::Device>& audio, const std::string& cam,
                                               const std::string& mic);

// Lists the devices again, replaces the App's lists whole, empties the mode
// cache and migrates the stored choices against the new lists.
void Rescan(app::App& a) EXCLUDES(a.mu);

}  // namespace media
