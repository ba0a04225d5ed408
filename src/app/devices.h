#pragma once
// The capture devices the App offers: listed cameras and sound inputs with the
// fixed entries.

#include <string>
#include <vector>

namespace app {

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

}  // namespace app
