#include "media/modes.h"

#include "app/app.h"

namespace app {
std::vector<std::string> App::cameraOptions(const Config&) { return {}; }
}  // namespace app
