#pragma once
// Capture devices: the avfoundation listing, the fixed test entries, and the
// migration of stored numeric choices.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app.h"
#include "app/devices.h"

namespace media {

// Lists the devices through FFmpeg's avfoundation listing (nothing is run
// for an empty path; the run is killed after 10 s) and appends the fixed
// entries. Never fails: whatever could be read is listed. A device whose
// identifier would be "none" (the capture input's word for no device) is
// left out.
app::Devices listDevices(const std::string& ffmpeg);
// Reads an avfoundation device listing (output and error together); listed
// devices only, in listing order. A line over 64 KiB ends the reading.
app::Devices parseAVFoundation(std::string_view text);
// The identifier of a listed device: its index when the name is empty,
// holds ":" or begins with a digit, else the name.
std::string avfID(const std::string& index, const std::string& name);
// Turns stored numeric choices into the identifiers of the listed devices
// with those indexes (on "darwin" only); other choices come back unchanged.
std::pair<std::string, std::string> migrateAVF(const std::string& platform,
                                               const std::vector<app::Device>& video,
                                               const std::vector<app::Device>& audio, const std::string& cam,
                                               const std::string& mic);

// Lists the devices again, replaces the App's lists whole, empties the mode
// cache and migrates the stored choices against the new lists.
void Rescan(app::App& a) EXCLUDES(a.mu);

}  // namespace media
