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
  std::string ID;    // "id": stored as the user's choice, put on the command line
  std::string Name;  // "name": shown to the user
  std::string index; // the listing number as listed; "" for fixed entries; never serialised
};

// The two lists; neither is ever empty, the fixed entries are always there.
struct Devices {
  std::vector<Device> Video;  // "video"
  std::vector<Device> Audio;  // "audio"
};

// Lists the devices through FFmpeg (nothing is run for an empty path) and
// appends the fixed entries.
Devices listDevices(const std::string& ffmpeg);
// Reads an avfoundation device listing; listed devices only.
Devices parseAVFoundation(std::string_view text);
// The identifier of a listed device.
std::string avfID(const std::string& index, const std::string& name);
// Turns stored numeric choices into device identifiers (on "darwin" only).
std::pair<std::string, std::string> migrateAVF(const std::string& platform,
                                               const std::vector<Device>& video,
                                               const std::vector<Device>& audio,
                                               const std::string& cam, const std::string& mic);

}  // namespace media
