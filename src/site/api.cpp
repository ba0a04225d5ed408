#include "site/api.h"

#include "app/app.h"

namespace site {
const util::Error& errNotPaired() {
  static const char tag = 0;
  static const util::Error err("this encoder is no longer paired. Pair it again with a new code", &tag);
  return err;
}
}  // namespace site

namespace app {
util::Result<std::string> App::api(const std::string&, const std::string&, const util::FormFields*) {
  return site::errNotPaired();
}
std::pair<site::serverCfg, util::Status> App::fetchConfig() { return {{}, site::errNotPaired()}; }
void App::heartbeat() {}
}  // namespace app
