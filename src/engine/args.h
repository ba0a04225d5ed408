#pragma once
// The FFmpeg command line of a stream run. Pure: arguments in, a list of
// separate argument texts out.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/config.h"
#include "site/api.h"

namespace engine {

// The complete argument list (without the executable's path).
std::vector<std::string> buildArgs(const std::string& platform, const std::string& mode, bool plain,
                                   const std::string& backupPath, const app::Config& cfg,
                                   const site::serverCfg& sc);

// The live output section: encoder settings, target, backup tee, extra
// rendition.
std::vector<std::string> liveOutputs(std::int64_t k, std::int64_t k2, std::int64_t h2, bool extra,
                                     const std::string& backupPath, const site::serverCfg& sc);
// The extra rendition's target.
std::string extraOut(const std::string& target, const std::string& format, const std::string& suffix);
// The target with its stream id rewritten for the extra rendition.
std::string extraTarget(const std::string& target, const std::string& suffix);
// A file path escaped for use as one output inside the tee muxer's text.
std::string teeEscape(const std::string& path);

}  // namespace engine
