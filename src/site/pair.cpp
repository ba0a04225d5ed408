#include "app/app.h"

namespace app {
util::Status App::Pair(const std::string&, const std::string&) { return util::Error("not built yet"); }
void App::Unpair() {}
}  // namespace app
