#include "media/devices.h"

#include "app/app.h"

namespace media {

Devices listDevices(const std::string&) {
  Devices d;
  d.Video.push_back({"test", "Test picture (no camera needed)", ""});
  d.Audio.push_back({"test", "Test tone", ""});
  d.Audio.push_back({"", "No sound", ""});
  return d;
}

std::pair<std::string, std::string> migrateAVF(const std::string&, const std::vector<Device>&,
                                               const std::vector<Device>&, const std::string& cam,
                                               const std::string& mic) {
  return {cam, mic};
}

}  // namespace media

namespace app {
void App::Rescan() {}
}  // namespace app
