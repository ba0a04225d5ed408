#pragma once
// Capture devices: the avfoundation listing, the fixed test entries, and the
// migration of stored numeric choices.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace media {

// One capture device or fixed entry.
struct Device {
  std::string ID;     // "id": stored as the user's choice, put on the command line
  std::string Name;   // "name": shown to the user
  std::string index;  // the listing number as listed; "" for fixed entries; never serialised
};

// The two lists; neither is ever empty, the fixed entries are always there.
struct Devices {
  std::vector<Device> Video;  // "video"
  std::vector<Device> Audio;  // "audio"
};

// Lists the devices through FFmpeg's avfoundation listing (nothing is run
// for an empty path; the run is killed after 10 s) and appends the fixed
// entries. Never fails: whatever could be read is listed. A device whose
// identifier would be "none" (the capture input's word for no device) is
// left out.
Devices listDevices(const std::string& ffmpeg);
// Reads an avfoundation device listing (output and error together); listed
// devices only, in listing order. A line over 64 KiB ends the reading.
Devices parseAVFoundation(std::string_view text);
// The identifier of a listed device: its index when the name is empty,
// holds ":" or begins with a digit, else the name.
std::string avfID(const std::string& index, const std::string& name);
// Turns stored numeric choices into the identifiers of the listed devices
// with those indexes (on "darwin" only); other choices come back unchanged.
std::pair<std::string, std::string> migrateAVF(const std::string& platform, const std::vector<Device>& video,
                                               const std::vector<Device>& audio, const std::string& cam,
                                               const std::string& mic);

}  // namespace media
