#include "app/app.h"

namespace app {

util::Status App::Start(const std::string&, const std::string&, const std::string&, const std::string&,
                        bool, bool) {
  return util::Error("unknown mode");
}

void App::Stop() {
  util::MutexLock l(mu);
  mode = "idle";
  phase = "";
  frame.reset();
  level = -90;
  fps = 0;
  kbps = 0;
}

}  // namespace app
