#include "engine/args.h"

namespace engine {
std::vector<std::string> buildArgs(const std::string&, const std::string&, bool, const std::string&,
                                   const app::Config&, const site::serverCfg&) {
  return {};
}
}  // namespace engine
